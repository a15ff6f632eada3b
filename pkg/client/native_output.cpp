/*
 * Keeps a limited amount of a helper's output and filters tab-separated progress lines out of a
 * byte stream. Chunks may end anywhere, so progressSplitter::Write gathers them in partial until a
 * line feed arrives, offers each whole line to take, and sends what take refuses to inner_. flush
 * has to follow the last Write, or a final line without a line feed stays in partial.
 */
#include "pkg/client/native_output.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/strings.hpp"

namespace torvex::client {

namespace {
constexpr std::string_view kProgressPrefix = "torvex-progress\t";

std::vector<std::string_view> SplitTabs(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = text.find('\t');
    fields.push_back(text.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    text.remove_prefix(tab + 1);
  }
}
}  // namespace

base::Error nativeOutput::Write(std::string_view bytes) {
  // The min keeps the unsigned subtraction from wrapping. With max_ 5 and 3 bytes held, room is 2,
  // so "defg" adds "de".
  const std::size_t room = max_ - std::min(max_, data_.size());
  if (bytes.size() > room) {
    data_.append(bytes.substr(0, room));
    truncated_ = true;
  } else {
    data_.append(bytes);
  }
  return {};
}

bool progressSplitter::take(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.substr(0, kProgressPrefix.size()) != kProgressPrefix) return false;
  const std::vector<std::string_view> fields = SplitTabs(line.substr(kProgressPrefix.size()));
  if (fields[0] == "file") {
    ++state.FilesDone;
  } else if (fields[0] == "bytes" && fields.size() == 2) {
    const std::optional<std::int64_t> sent = base::ParseDecimalInt64(fields[1]);
    // A malformed or smaller count is still consumed as progress, but BytesSent never goes down.
    if (!sent || *sent < state.BytesSent) return true;
    state.BytesSent = *sent;
  } else {
    return true;
  }
  if (report_) report_(state);
  return true;
}

base::Error progressSplitter::Write(std::string_view bytes) {
  std::lock_guard lock(mu);
  partial.append(bytes);
  std::size_t start = 0;
  base::Error first;
  for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line(partial.data() + start, nl + 1 - start);
    if (take(line)) continue;
    if (base::Error err = inner_(line); err && !first) first = err;
  }
  // Erased only after the loop, because the views given to take and inner_ point into partial.
  partial.erase(0, start);
  return first;
}

base::Error progressSplitter::flush() {
  std::lock_guard lock(mu);
  base::Error err;
  if (!partial.empty() && !take(partial)) err = inner_(partial);
  partial.clear();
  return err;
}

}  // namespace torvex::client
