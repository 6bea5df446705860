# clang 14 + lld for i686-w64-mingw32, with the C++ library of Debian's
# posix mingw g++ linked statically (mingw-clang-common.cmake): the 32-bit
# half of the build (the agent for 32-bit processes, libquarrow32, built as
# its own CMake project).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUARROW_TARGET i686-w64-mingw32)

# No third-party library is built for i686: the 32-bit half uses none.
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)

include("${CMAKE_CURRENT_LIST_DIR}/mingw-clang-common.cmake")
