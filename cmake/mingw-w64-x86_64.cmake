# Cross toolchain: Windows x86-64 executables built on Linux with mingw-w64,
# run (tests, gtest discovery) through Wine.
#
#   prefix=$(scripts/build-openssl-mingw.sh | tail -n1)
#   cmake --preset windows -DOPENSSL_ROOT_DIR="$prefix"     # into build-win
#
# Before building/running tests: `source scripts/wine-env.sh && wine_start`
# (gtest discovery runs the exe at build time; a cold Wine prefix takes 6-8 s),
# run ctest with stdin from /dev/null, and `wine_stop` afterwards.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)

# The "posix" thread-model compilers: GCC 12's default "win32" model has no
# std::mutex / std::condition_variable, which GoogleTest (gtest-port.h) needs.
set(CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${TOOLCHAIN_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static executables: no libstdc++/libgcc/libwinpthread DLLs to ship
# next to the .exe or to put on Wine's path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Lets CTest and gtest_discover_tests run the .exe files.
# Override with -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 if wanted.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()

# The OpenSSL and libidn2 prefixes must themselves be find roots; otherwise
# the searches re-root them under /usr/x86_64-w64-mingw32 and find nothing.
foreach(prefix OPENSSL_ROOT_DIR IDN2_ROOT_DIR)
  if(DEFINED ${prefix})
    list(APPEND CMAKE_FIND_ROOT_PATH "${${prefix}}")
  elseif(DEFINED ENV{${prefix}})
    list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{${prefix}}")
  endif()
endforeach()
