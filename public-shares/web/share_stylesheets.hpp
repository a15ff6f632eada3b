// The page bases of the share pages, one minified line each, every one
// ending with the open rule that pageStyle completes with the owner colours.
#pragma once

#include <string_view>

namespace torvex::publicshares::web {

// The listing of a share's files.
extern const std::string_view listingPageCSS;
// The password step.
extern const std::string_view passwordPageCSS;
// The one-time code steps (recipient and upload).
extern const std::string_view codePageCSS;
// The upload form and its receipt; its spinner stands still under reduced
// motion.
extern const std::string_view uploadPageCSS;

}  // namespace torvex::publicshares::web
