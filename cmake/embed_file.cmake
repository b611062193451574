# Turns a file into a C++ source that defines `extern const std::string_view NAME`.
# Called at build time: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_file.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n"
  "namespace ps {\nstatic const char kBytes[] = {${bytes} 0};\n"
  "extern const std::string_view ${NAME}(kBytes, ${byte_count});\n}  // namespace ps\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
