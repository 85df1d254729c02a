# Fails when a source file includes a header of a folder that its own folder may not use: the
# folders of src/ are layers, and each sees only the ones below it.
#   cmake -DSOURCE_DIR=<repo>/src [-DSTAMP=<file>] -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed_core "")
set(allowed_demosaic core)
set(allowed_output core)
set(allowed_io core)
set(allowed_convert core demosaic output)
set(allowed_calibration core demosaic)
# The per-frame sequence and the failures' words, under both of its clients.
set(allowed_frame core demosaic output io convert calibration)
# The programs and the public library are clients of frame/ alike, and never of each other;
# zel2rgb/ is the library's public header (include/zel2rgb/).
set(allowed_apps core demosaic output io convert calibration frame)
set(allowed_library core demosaic output io convert calibration frame zel2rgb)
set(layers core demosaic output io convert calibration frame apps library)
# Folders whose code returns values and never prints: only the programs speak.
set(quiet_layers frame library)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.hpp)
set(violations "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT folder IN_LIST layers)
    string(APPEND violations "  ${source}: folder ${folder} is not a layer\n")
    continue()
  endif()
  if(folder IN_LIST quiet_layers)
    file(STRINGS ${SOURCE_DIR}/${source} prints
         REGEX "(^|[^a-z_])(printf|fprintf|puts|fputs|putchar|perror)[ \t]*\\(|stdout|stderr|std::cout|std::cerr")
    foreach(line IN LISTS prints)
      string(STRIP "${line}" line)
      string(APPEND violations "  ${source} prints: ${folder} returns values, only apps prints (${line})\n")
    endforeach()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
    if(NOT header MATCHES "/")
      continue()  # a generated file beside the build, not a folder of src/
    endif()
    string(REGEX MATCH "^[^/]+" target "${header}")
    if(target STREQUAL folder OR target IN_LIST allowed_${folder})
      continue()
    endif()
    string(APPEND violations "  ${source} includes ${header}: ${folder} may include only "
                             "${folder} ${allowed_${folder}}\n")
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes against the layers of src/:\n${violations}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
