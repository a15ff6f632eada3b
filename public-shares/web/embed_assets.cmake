# Writes OUT: a C++ source holding the bytes of FILES (paths relative to
# ROOT) as the table embeddedWebAssets. Run with cmake -P.
set(body "")
set(table "")
set(index 0)
foreach(rel IN LISTS FILES)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kAsset${index}[] = {${bytes} '\\0'};\n")
  string(APPEND table "    {\"${rel}\", std::string_view(kAsset${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from the files under assets/; do not edit.
#include \"public-shares/web/embedded_assets.hpp\"

namespace torvex::publicshares::web {
namespace {
${body}
constexpr EmbeddedFile kFiles[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> embeddedWebAssets() { return kFiles; }

}  // namespace torvex::publicshares::web
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
