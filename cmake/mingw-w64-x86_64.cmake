# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (posix threading flavour).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQORM2_WINDOWS_PREFIX=<libs> ...
# QORM2_WINDOWS_PREFIX holds the static mingw libraries (include/, lib/, lib/pkgconfig/);
# scripts/build-windows.sh makes it. Test programs run through wine64 when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${_triple}-gcc-posix ${_triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_triple}-g++-posix ${_triple}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_triple}-windres)

# The prefix reaches try_compile runs through the environment.
if(QORM2_WINDOWS_PREFIX)
  set(ENV{QORM2_WINDOWS_PREFIX} "${QORM2_WINDOWS_PREFIX}")
elseif(DEFINED ENV{QORM2_WINDOWS_PREFIX})
  set(QORM2_WINDOWS_PREFIX "$ENV{QORM2_WINDOWS_PREFIX}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${QORM2_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks at the prefix only, never at the build machine's libraries.
if(QORM2_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${QORM2_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

find_program(_wine64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(_wine64 NAMES wine64)
if(_wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_wine64}")
endif()
