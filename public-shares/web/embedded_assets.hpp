// The files under assets/, compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace torvex::publicshares::web {

struct EmbeddedFile {
  std::string_view path;  // relative to the package, e.g. "assets/icons/pdf.svg"
  std::string_view bytes;
};

std::span<const EmbeddedFile> embeddedWebAssets();

}  // namespace torvex::publicshares::web
