# clang 14 + lld for x86_64-w64-mingw32, with the C++ library of Debian's
# posix mingw g++ linked statically (mingw-clang-common.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUARROW_TARGET x86_64-w64-mingw32)

if(NOT DEFINED QUARROW_DEPS_PREFIX)
  get_filename_component(QUARROW_DEPS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/deps" ABSOLUTE)
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUARROW_DEPS_PREFIX})

include("${CMAKE_CURRENT_LIST_DIR}/mingw-clang-common.cmake")
