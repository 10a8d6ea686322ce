# Writes a C++ source that holds the bytes of INPUT as a character array named SYMBOL (with a
# NUL after them) and its length as SYMBOL + "Size", in namespace marlin.
# Usage: cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DSYMBOL=<name> -DHEADER=<include> -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Break the array into lines of 16 bytes.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace marlin {\n\n"
  "const char ${SYMBOL}[] = {\n    ${bytes}'\\0'};\n"
  "const size_t ${SYMBOL}Size = ${size};\n\n"
  "}  // namespace marlin\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
