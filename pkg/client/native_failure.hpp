// Failed native helper commands as errors: the helper's own error entries
// and output kept in a NativeFailure, then, where a Subversion error number
// or the server's refusal of the key is recognised, a catalogue fault that
// wraps it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::client {

// "commit failed locally before anything was sent"
extern const base::Error ErrCommitNotSent;

// One element of the "errors" list of an error receipt.
struct NativeErrorEntry {
  // A Subversion error number.
  std::int64_t Code = 0;
  std::string Message;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("code", &NativeErrorEntry::Code),
                      Member("message", &NativeErrorEntry::Message)};
  }
  friend bool operator==(const NativeErrorEntry&, const NativeErrorEntry&) = default;
};

struct NativeFailure {
  // The native verb, the command's first argument.
  std::string Verb;
  std::vector<NativeErrorEntry> Entries;
  // The process error, or none.
  base::Error Exit;
  // Standard output or error output exceeded its limit.
  bool Truncated = false;
  // Standard output, LF, error output, trailing LFs removed.
  std::string Output;
  // Error output, trimmed.
  std::string Stderr;

  // "native SVN "<verb>": E<code>: <message>; ...", or, without entries and
  // without truncation, "native SVN "<verb>" failed[: <process error>]"
  // followed by LF and the output.
  [[nodiscard]] std::string Error() const;
  [[nodiscard]] const base::Error& Unwrap() const { return Exit; }
  // True only for ErrCommitNotSent, when the first entry's message is
  // exactly "torvex.commit-not-sent".
  [[nodiscard]] bool Is(const base::Error& target) const;

  // The failure as an error: its text, itself as payload, wrapping the
  // process error (and ErrCommitNotSent where Is says so).
  [[nodiscard]] base::Error ToError() const;
};

// The entries of an error receipt ("schema" "torvex.native-svn/v1", "ok"
// false); none for anything else. A malformed receipt is no error here.
std::vector<NativeErrorEntry> parseNativeErrors(std::string_view stdout_text);

// The error of a failed native command: a catalogue fault when the key was
// refused ("auth.failed") or an entry's code is known (the last known
// specific code, else the last known wrapper code), else the NativeFailure.
base::Error nativeFault(std::string_view verb, const base::Error& process_error, bool truncated,
                        std::string_view stdout_text, std::string_view stderr_text);

}  // namespace torvex::client
