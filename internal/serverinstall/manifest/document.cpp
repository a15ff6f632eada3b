/*
 * Decides whether the text after a document's first value is acceptable, and words the refusal
 * when it is not.
 */
#include "internal/serverinstall/manifest/document.hpp"

#include <tuple>

namespace torvex::serverinstall::manifest::detail {
namespace {

// A record without members: null and {} fit it, nothing else does.
struct Nothing {
  static auto json_members() { return std::tuple<>{}; }
};

}  // namespace

base::Error CheckTrailing(std::string_view text, std::size_t end) {
  if (base::json::InspectTail(text, end).kind == base::json::TailKind::kEnd) return {};
  Nothing second;
  // Reads one value and ignores what follows it, so a tail of " {} {...}" is already refused as a
  // second value on its "{}".
  base::Result<std::size_t> read =
      base::json::DecodeFirst(text.substr(end), second, base::json::Mode::kStrict);
  if (read) return base::Error::New("document contains trailing JSON value");
  return base::Wrapf(read.error(), "document contains trailing data: {}");
}

}  // namespace torvex::serverinstall::manifest::detail
