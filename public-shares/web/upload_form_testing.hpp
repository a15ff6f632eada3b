// Multipart form bodies as a browser posts them, for tests of the upload
// POST.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::publicshares::web {

// One part delimited by `boundary`; a `filename` (written into the quoted
// string as given) makes it a file part.
std::string formPart(std::string_view boundary, std::string_view name, std::string_view value,
                     std::optional<std::string_view> filename = std::nullopt);

// The parts and the closing delimiter.
std::string formBody(std::string_view boundary, const std::vector<std::string>& parts);

}  // namespace torvex::publicshares::web
