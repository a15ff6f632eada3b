// The short plain-text answers for temporary conditions: a busy server and
// a blocked client.
#pragma once

#include <string_view>

#include "base/duration.hpp"
#include "base/http.hpp"

namespace torvex::publicshares::web {

// Seconds a busy client is asked to wait.
inline constexpr std::string_view kBusyRetryAfter = "5";

// `text` and a line feed as text/plain with `status`.
void plainError(base::HTTPResponse& w, std::string_view text, int status);

// One JSON document `line` and a line feed, not stored, with `status`.
void jsonAnswer(base::HTTPResponse& w, int status, std::string_view line);

// 503: every password place is taken, or the client cannot be told apart.
void passwordBusy(base::HTTPResponse& w);

// 429 for a client blocked for `remaining` more, in whole seconds rounded
// up and at least 1.
void sourceBlocked(base::HTTPResponse& w, base::Duration remaining);

}  // namespace torvex::publicshares::web
