# Third-party libraries of the Windows build, as imported targets named like the Linux build's: the
# static libraries of scripts/build-mingw-deps.sh (in TESSALY_MINGW_PREFIX), zlib of
# libz-mingw-w64-dev, Duktape compiled from the duktape.c that duktape-dev ships. The window toolkit is
# Windows' own (user32, gdi32, the common dialogs), so no toolkit library is needed.

if(NOT TESSALY_MINGW_PREFIX OR NOT EXISTS "${TESSALY_MINGW_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "TESSALY_MINGW_PREFIX must name the folder scripts/build-mingw-deps.sh printed")
endif()

# Everything static, the C and C++ runtimes included: the program is one .exe with no DLL beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows' own headers: Unicode names, no min/max macros, Windows 7 API level (Known Folders, etc.).
# _POSIX_THREAD_SAFE_FUNCTIONS: the C library's localtime_r and gmtime_r, as on Linux.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601 _POSIX_THREAD_SAFE_FUNCTIONS)

function(tessaly_import name library)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${library}"
                        INTERFACE_INCLUDE_DIRECTORIES "${TESSALY_MINGW_PREFIX}/include")
endfunction()

find_library(TESSALY_ZLIB NAMES libz.a REQUIRED)
tessaly_import(ZLIB::ZLIB "${TESSALY_ZLIB}")
find_library(TESSALY_PNG NAMES libpng16.a libpng.a REQUIRED)
tessaly_import(tessaly_third_png "${TESSALY_PNG}")
set_target_properties(tessaly_third_png PROPERTIES INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
add_library(PkgConfig::PNG ALIAS tessaly_third_png)
tessaly_import(JPEG::JPEG "${TESSALY_MINGW_PREFIX}/lib/libjpeg.a")
tessaly_import(GIF::GIF "${TESSALY_MINGW_PREFIX}/lib/libgif.a")

# libcurl comes with its own CMake package (CURL::libcurl, static, with the Windows libraries it needs).

add_library(tessaly_third_duktape STATIC /usr/share/duktape/duktape.c)
target_include_directories(tessaly_third_duktape SYSTEM PUBLIC /usr/share/duktape)
add_library(PkgConfig::DUKTAPE ALIAS tessaly_third_duktape)

find_package(Threads REQUIRED)

if(TESSALY_BUILD_TESTS)
  # GoogleTest from Debian's sources, built for Windows with the tests.
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # (its CMake files name the targets GTest::gtest, GTest::gmock, ... themselves)
endif()
