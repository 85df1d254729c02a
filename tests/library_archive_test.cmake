# Fails when the public library's archive holds a program's code: an object named after one, or
# one that defines what only the programs have (their start, their exit statuses, their words of
# a frame's fate). The library is a client of frame/ as the programs are, never of apps/.
#   cmake -DARCHIVE=<libzel2rgb.a> -DAR=<ar> -DNM=<nm> -P library_archive_test.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${AR} t ${ARCHIVE} OUTPUT_VARIABLE members RESULT_VARIABLE listed)
if(NOT listed EQUAL 0 OR members STREQUAL "")
  message(FATAL_ERROR "${AR} could not list ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" members "${members}")
set(found "")
foreach(member IN LISTS members)
  if(member MATCHES "^(batch|watch|run_|zelflat|zeldark|cli|program_start|frame_report|frame_rows|main)")
    string(APPEND found "  object ${member}\n")
  endif()
endforeach()
execute_process(COMMAND ${NM} -C --defined-only ${ARCHIVE} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE named)
if(NOT named EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${ARCHIVE}")
endif()
foreach(program_only IN ITEMS "zel::run_program(" "zel::run_converter(" "zel::run_zelflat("
                              "zel::run_zeldark(" "zel::status_of(zel::failure)" "zel::convert_frame_file("
                              "zel::finish_process(" "zel::check_frame_files(")
  string(FIND "${symbols}" "${program_only}" at)
  if(NOT at EQUAL -1)
    string(APPEND found "  symbol ${program_only}\n")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${ARCHIVE} holds the programs' code:\n${found}")
endif()
list(LENGTH members count)
message(STATUS "${ARCHIVE}: ${count} objects, none of a program")
