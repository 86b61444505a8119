# Turns every file under a folder (the console UI's build) into a C++ table of EmbeddedFile,
# sorted by name in byte order, each with its bytes, its SHA-256 and its modification time. A
# missing or empty folder gives an empty table, so the program builds before any UI was built.
# Run as: cmake -DROOT=dir -DOUTPUT=file.cpp -DNAMESPACE=qb::console -DFUNCTION=console_files -P embed_files.cmake

set(names "")
if(IS_DIRECTORY "${ROOT}")
  file(GLOB_RECURSE paths LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
  set(names ${paths})
  # Byte order, which the lookup's binary search relies on.
  list(SORT names COMPARE STRING CASE SENSITIVE ORDER ASCENDING)
endif()

# 32 bytes (64 hex digits) per line of the generated literal.
string(REPEAT "." 64 line_of_hex)

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  set(path "${ROOT}/${name}")
  file(SIZE "${path}" size)
  file(SHA256 "${path}" sha256)
  file(TIMESTAMP "${path}" mtime "%s" UTC)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "(${line_of_hex})" "\\1\"\n    \"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(APPEND arrays "// ${name}\nconstexpr char kFile${index}[] =\n    \"${hex}\";\n")
  string(REPLACE "\\" "\\\\" quoted "${name}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(APPEND entries "    {\"${quoted}\", std::string_view(kFile${index}, ${size}), \"${sha256}\", ${mtime}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from ${ROOT} at build time by embed_files.cmake; build the UI and rebuild instead of editing.\n")
string(APPEND text "#include \"console/console_files.hpp\"\n\nnamespace ${NAMESPACE} {\n")
if(index EQUAL 0)
  string(APPEND text "\nstd::span<const EmbeddedFile> ${FUNCTION}() { return {}; }\n")
else()
  string(APPEND text "namespace {\n\n${arrays}\nconstexpr EmbeddedFile kFiles[] = {\n${entries}};\n\n}  // namespace\n")
  string(APPEND text "\nstd::span<const EmbeddedFile> ${FUNCTION}() { return kFiles; }\n")
endif()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/write_if_changed.cmake)
qb_write_if_changed("${OUTPUT}" "${text}")
