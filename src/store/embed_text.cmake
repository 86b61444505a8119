# Turns a text file into a C++ source that defines it as a std::string_view, so that the program
# carries the text and needs no file beside it at run time.
# Run as: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=qb::store::detail -DSYMBOL=kName -P embed_text.cmake
file(READ "${INPUT}" content)
set(delimiter "qb_embedded_text")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter ${delimiter}")
endif()
set(text "// Generated from ${INPUT} at build time; edit that file instead.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL} = R\"${delimiter}(${content})${delimiter}\";\n}  // namespace ${NAMESPACE}\n")
# Rewritten only when the text changed, so that an unchanged schema rebuilds nothing.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/write_if_changed.cmake)
qb_write_if_changed("${OUTPUT}" "${text}")
