# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, for std::thread).
# TESSALY_MINGW_PREFIX names the folder that scripts/build-mingw-deps.sh filled with the third-party
# libraries Debian does not ship for mingw; it is searched before the compiler's own sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix)
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix)

if(NOT TESSALY_MINGW_PREFIX AND DEFINED ENV{TESSALY_MINGW_PREFIX})
  set(TESSALY_MINGW_PREFIX "$ENV{TESSALY_MINGW_PREFIX}")
endif()
set(TESSALY_MINGW_PREFIX "${TESSALY_MINGW_PREFIX}" CACHE PATH "Third-party libraries built for mingw")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSALY_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${TESSALY_MINGW_PREFIX} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the program ships as one .exe with no DLL beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Programs built here (the tests) run under Wine, in the project's own Wine prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
