# Turns the console's static files into one C++ source, so that the gateway
# binary serves its page with nothing else installed.
#   cmake -DOUT=file.cpp -DDIR=www -DFILES=index.html,console.css -P embed.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(body "")
set(table "")
set(n 0)
foreach(name ${FILES})
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 32 bytes for the compiler's sake.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "static const unsigned char kFile${n}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", kFile${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Made by embed.cmake from gateway/console/www; do not edit.
#include \"console_assets.h\"

namespace console {
${body}
const Asset kAssets[] = {
${table}};
const size_t kAssetCount = ${n};

}  // namespace console
")
# Only a changed content touches the output, so nothing rebuilds needlessly.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
