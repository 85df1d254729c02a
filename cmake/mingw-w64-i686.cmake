# 32-bit Windows with Debian's mingw-w64 (posix thread model). SSE2 arithmetic: x87 excess
# precision would change the CIELab results and so the pixels.
set(ZEL_MINGW_TRIPLE i686-w64-mingw32)
set(ZEL_WINEARCH win32)
set(ZEL_MINGW_FLAGS "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
