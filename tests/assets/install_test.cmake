# Installs the desktop files into an empty prefix and checks that they land where a freedesktop.org
# desktop looks for them: the entry in share/applications, valid and naming the icon and the program,
# and the icon under share/icons/hicolor/NxN/apps as a PNG that really is N x N.
# Usage: cmake -DBUILD_DIR=... -DPREFIX=... -DDESKTOP_FILE_VALIDATE=... -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" --component desktop
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(failures "")
set(entry "${PREFIX}/share/applications/tessaly.desktop")
if(NOT EXISTS "${entry}")
  string(APPEND failures "no desktop entry at ${entry}\n")
else()
  execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} "${entry}" RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    string(APPEND failures "the installed entry does not validate:\n${output}\n")
  endif()
  file(STRINGS "${entry}" lines)
  foreach(wanted "Icon=tessaly" "Type=Application" "Categories=Graphics;")
    if(NOT wanted IN_LIST lines)
      string(APPEND failures "the entry lacks the line ${wanted}\n")
    endif()
  endforeach()
  list(FILTER lines INCLUDE REGEX "^Exec=")
  if(NOT lines MATCHES "^Exec=tessaly")
    string(APPEND failures "the entry does not start tessaly: ${lines}\n")
  endif()
endif()

foreach(size 16 32 48 64 128 256)
  set(icon "${PREFIX}/share/icons/hicolor/${size}x${size}/apps/tessaly.png")
  if(NOT EXISTS "${icon}")
    string(APPEND failures "no ${size} px icon at ${icon}\n")
    continue()
  endif()
  # PNG signature, then the IHDR chunk: width and height as big-endian 32-bit numbers at 16 and 20.
  file(READ "${icon}" signature LIMIT 8 HEX)
  file(READ "${icon}" width OFFSET 16 LIMIT 4 HEX)
  file(READ "${icon}" height OFFSET 20 LIMIT 4 HEX)
  math(EXPR width "0x${width}")
  math(EXPR height "0x${height}")
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT width EQUAL size OR NOT height EQUAL size)
    string(APPEND failures "${icon} is not a ${size} x ${size} PNG (${width} x ${height})\n")
  endif()
endforeach()

file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(LENGTH installed count)
if(NOT count EQUAL 7)
  string(APPEND failures "expected the entry and six icons, found: ${installed}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
