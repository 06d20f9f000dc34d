# Writes the PNG at INPUT into OUTPUT as a C++ byte array.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "#include <cstddef>\nextern const unsigned char kWindowIconPng[] = {${bytes}};\n"
  "extern const std::size_t kWindowIconPngSize = ${size};\n")
