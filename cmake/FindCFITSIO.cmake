# CFITSIO: Debian's libcfitsio-dev through pkg-config (cfitsio.pc), or, where pkg-config has no
# cfitsio (the Windows builds' static one under CMAKE_FIND_ROOT_PATH), fitsio.h and the library
# found by name. Defines the imported target CFITSIO::CFITSIO.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_CFITSIO QUIET cfitsio)
endif()
find_path(CFITSIO_INCLUDE_DIR fitsio.h HINTS ${PC_CFITSIO_INCLUDE_DIRS} PATH_SUFFIXES cfitsio)
find_library(CFITSIO_LIBRARY NAMES cfitsio libcfitsio HINTS ${PC_CFITSIO_LIBRARY_DIRS})
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(CFITSIO REQUIRED_VARS CFITSIO_LIBRARY CFITSIO_INCLUDE_DIR)
if(CFITSIO_FOUND AND NOT TARGET CFITSIO::CFITSIO)
  add_library(CFITSIO::CFITSIO UNKNOWN IMPORTED)
  set_target_properties(CFITSIO::CFITSIO PROPERTIES
    IMPORTED_LOCATION "${CFITSIO_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${CFITSIO_INCLUDE_DIR}")
  # A static CFITSIO reads compressed files through zlib, which comes after it on the line.
  if(CFITSIO_LIBRARY MATCHES "\\.a$" AND TARGET ZLIB::ZLIB)
    set_property(TARGET CFITSIO::CFITSIO PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
  endif()
endif()
