# clang 14 + lld for i686-w64-mingw32, with the C++ library of Debian's
# posix mingw g++ linked statically: the 32-bit half of the build (the agent
# for 32-bit processes, libquarrow32, built as its own CMake project).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUARROW_TARGET i686-w64-mingw32)
set(QUARROW_MINGW_GCC /usr/lib/gcc/i686-w64-mingw32/12-posix)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QUARROW_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${QUARROW_TARGET})
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_AR llvm-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "" FORCE)

set(CMAKE_CXX_FLAGS_INIT "-isystem ${QUARROW_MINGW_GCC}/include/c++ -isystem ${QUARROW_MINGW_GCC}/include/c++/i686-w64-mingw32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${QUARROW_MINGW_GCC} -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -L${QUARROW_MINGW_GCC} -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${QUARROW_MINGW_GCC} -static")
set(CMAKE_C_STANDARD_LIBRARIES "-lpthread" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "-lpthread" CACHE STRING "" FORCE)

# No third-party library is built for i686: the 32-bit half uses none.
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
