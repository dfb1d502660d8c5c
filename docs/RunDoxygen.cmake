# Makes the API reference with docs/Doxyfile and fails when Doxygen warned
# about anything, an undocumented public declaration above all; the
# warnings are printed. Run by ctest:
#   cmake -DDOXYGEN=... -DSOURCE_DIR=... -DOUTPUT_DIR=... -DVERSION=... -P RunDoxygen.cmake
file(REMOVE_RECURSE ${OUTPUT_DIR})
file(MAKE_DIRECTORY ${OUTPUT_DIR})
set(ENV{VELMOR_DOCS_OUTPUT} ${OUTPUT_DIR})
set(ENV{VELMOR_VERSION} ${VERSION})
execute_process(COMMAND ${DOXYGEN} docs/Doxyfile
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output ERROR_VARIABLE output)
set(warnings "")
if(EXISTS ${OUTPUT_DIR}/warnings.txt)
  file(READ ${OUTPUT_DIR}/warnings.txt warnings)
endif()
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "Doxygen (status ${status}):\n${output}\n${warnings}")
endif()
message(STATUS "API reference written to ${OUTPUT_DIR}/html/index.html")
