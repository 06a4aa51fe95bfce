# Writes the bytes of INPUT into OUTPUT as a C++ array, so that the library carries the document
# exactly as it stands, with no escaping of its text.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}: do not edit.\n"
  "#include <cstddef>\n"
  "namespace kivo::lib::detail {\n"
  "extern const unsigned char objectContractBytes[] = {\n${bytes}\n};\n"
  "extern const std::size_t objectContractSize = ${size};\n"
  "}  // namespace kivo::lib::detail\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
