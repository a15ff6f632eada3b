// The scope digest: which server and which client view a batch client
// computed its cursor and versions for.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pkg/clientview/view.hpp"

namespace torvex::reservation::v1 {

// Which of the view's always-written lists its file held as a list. The
// view record reads a null or absent list as an empty one, while the
// digest writes it as null, as the client that holds the same file does.
struct ScopeLists {
  bool repositories = false;
  bool active_operations = false;
};

// The lists of the view file's text, read by the view's own member rules
// (names without regard to case, the last of repeated members).
ScopeLists ScopeListsOf(std::string_view view_text);

// Lower-case hexadecimal SHA-256 of {"Server":<server id>,"View":<view>},
// the view re-encoded from its record with generated_at zeroed.
base::Result<std::string> ScopeDigest(std::string_view server_id, const clientview::View& view,
                                      ScopeLists lists);

}  // namespace torvex::reservation::v1
