# 64-bit Windows with Debian's mingw-w64 (posix thread model: std::jthread and std::mutex).
# Libraries built for the target are found under CMAKE_FIND_ROOT_PATH given on the command line
# (scripts/windows.sh passes build-win64/deps/prefix).
set(ZEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(ZEL_WINEARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
