# Runs makensis with the program's installed size (for Apps & features) worked out from the file.
file(SIZE "${PROGRAM}" bytes)
math(EXPR kilobytes "(${bytes} + 1023) / 1024")
execute_process(
  COMMAND "${MAKENSIS}" -V2 -INPUTCHARSET UTF8 "-DPROGRAM=${PROGRAM}" "-DICON=${ICON}" "-DSIDE_ART=${SIDE_ART}" "-DVERSION=${VERSION}"
          "-DOUTFILE=${OUTFILE}" "-DSIZE_KB=${kilobytes}" "${SCRIPT}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "makensis failed (${result})")
endif()
