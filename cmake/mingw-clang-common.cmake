# What the two mingw tool chains share: clang 14 + lld for ${QUARROW_TARGET},
# with the C++ library of Debian's posix mingw g++ linked statically.
# Included by toolchain-mingw-clang.cmake (x86_64) and
# toolchain-mingw-clang-i686.cmake (i686), which set CMAKE_SYSTEM_PROCESSOR,
# QUARROW_TARGET and CMAKE_FIND_ROOT_PATH.
set(CMAKE_SYSTEM_NAME Windows)

set(QUARROW_MINGW_GCC /usr/lib/gcc/${QUARROW_TARGET}/12-posix)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QUARROW_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${QUARROW_TARGET})
set(CMAKE_RC_COMPILER ${QUARROW_TARGET}-windres)
set(CMAKE_AR llvm-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "" FORCE)

set(CMAKE_CXX_FLAGS_INIT "-isystem ${QUARROW_MINGW_GCC}/include/c++ -isystem ${QUARROW_MINGW_GCC}/include/c++/${QUARROW_TARGET}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${QUARROW_MINGW_GCC} -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -L${QUARROW_MINGW_GCC} -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${QUARROW_MINGW_GCC} -static")
set(CMAKE_C_STANDARD_LIBRARIES "-lpthread" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "-lpthread" CACHE STRING "" FORCE)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
