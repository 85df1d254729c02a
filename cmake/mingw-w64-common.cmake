# Shared part of the mingw-w64 toolchain files; they set ZEL_MINGW_TRIPLE, ZEL_WINEARCH (and
# ZEL_MINGW_FLAGS).
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${ZEL_MINGW_TRIPLE})

# The -posix variants by name: installing the win32 variant would switch the default compiler.
set(CMAKE_C_COMPILER ${ZEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEL_MINGW_TRIPLE}-windres)

set(CMAKE_C_FLAGS_INIT "${ZEL_MINGW_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZEL_MINGW_FLAGS}")
# Static runtime, winpthreads, libstdc++ and every library: the programs need no DLL of their own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ZEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the .pc files of the target's libraries alone: the build machine's would hand
# over its own libraries' directories. Set on every configure, a rerun from ninja's too, but not
# by the checks' projects: they read this file without the prefix given on the command line, and
# the environment they leave is the one the configure goes on with.
get_property(zel_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT zel_in_try_compile)
  set(zel_pkg_config_dirs "")
  foreach(zel_root IN LISTS CMAKE_FIND_ROOT_PATH)
    list(APPEND zel_pkg_config_dirs ${zel_root}/lib/pkgconfig)
  endforeach()
  list(REMOVE_DUPLICATES zel_pkg_config_dirs)
  string(REPLACE ";" ":" zel_pkg_config_dirs "${zel_pkg_config_dirs}")
  set(ENV{PKG_CONFIG_LIBDIR} "${zel_pkg_config_dirs}")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
# The static zlib: its import library libz.dll.a would make the programs need zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# Build-time generators, test discovery and ctest run the programs under wine, in a prefix of the
# build tree's own.
set(ZEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "The wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${ZEL_WINEPREFIX} ${ZEL_WINEARCH})
