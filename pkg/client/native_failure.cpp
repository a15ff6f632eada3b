/*
 * Turns the output of a failed helper command into one error. nativeFault parses the receipt on
 * standard output, fills a NativeFailure and makes an error of it, then looks for a refused key, a
 * specific code and a wrapper code, in that order. A match gives a catalogue fault with the
 * failure as its cause; without one the failure itself is returned, so callers can reach the
 * entries either way.
 */
#include "pkg/client/native_failure.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "pkg/client/ssh.hpp"
#include "pkg/errcat/fault.hpp"

namespace torvex::client {

const base::Error ErrCommitNotSent =
    base::Error::New("commit failed locally before anything was sent");

namespace {

constexpr std::string_view kReceiptSchema = "torvex.native-svn/v1";
constexpr std::string_view kCommitNotSentMessage = "torvex.commit-not-sent";

// Subversion error numbers with a catalogue entry of their own.
const std::map<std::int64_t, std::string_view> svnCodeKeys = {
    {170001, "auth.failed"},            // authorization failed
    {210002, "net.connection_dropped"}, // the connection closed unexpectedly
    {155004, "sync.working_copy_busy"}, // the working copy is locked
    {160039, "lock.operation_failed"},  // a path is already locked
    {200009, "commit.not_versioned"},   // an illegal target: not under version control
    {165001, "commit.failed"},          // a hook refused the commit
};

// Numbers that only wrap a more telling cause; used when nothing better is
// found.
const std::map<std::int64_t, std::string_view> svnWrapperCodes = {
    {170013, "net.unreachable"},  // unable to connect to a repository
};

// Members start out so that an empty object is no error receipt: the schema is empty and fails the
// comparison.
struct Receipt {
  std::string schema;
  bool ok = false;
  std::vector<NativeErrorEntry> errors;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &Receipt::schema), Member("ok", &Receipt::ok),
                      Member("errors", &Receipt::errors)};
  }
};

struct KnownCode {
  std::int64_t code = 0;
  std::string_view key;
};

// The last entry whose code `table` knows.
std::optional<KnownCode> LastKnown(const std::vector<NativeErrorEntry>& entries,
                                   const std::map<std::int64_t, std::string_view>& table) {
  // Searches from the back, so of two known codes the later wins: 165001 followed by 170001 gives
  // 170001. Unknown codes are skipped.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (auto found = table.find(it->Code); found != table.end()) {
      return KnownCode{it->Code, found->second};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string NativeFailure::Error() const {
  std::vector<std::string> parts;
  for (const NativeErrorEntry& e : Entries) parts.push_back(fmt::format("E{}: {}", e.Code, e.Message));
  // This counts as a part even without entries, so truncation alone gives the short form, which
  // leaves out the process error and the output.
  if (Truncated) parts.emplace_back("output truncated");
  // Process error and error output are added as context for entries; without entries the process
  // error and the whole output appear in the forms below.
  if (!Entries.empty()) {
    if (Exit) parts.push_back(fmt::format("process: {}", Exit.text()));
    if (!Stderr.empty()) parts.push_back(fmt::format("stderr: {}", base::quote(Stderr)));
  }
  if (!parts.empty()) {
    return fmt::format("native SVN {}: {}", base::quote(Verb), fmt::join(parts, "; "));
  }
  if (Exit) return fmt::format("native SVN {} failed: {}\n{}", base::quote(Verb), Exit.text(), Output);
  return fmt::format("native SVN {} failed\n{}", base::quote(Verb), Output);
}

bool NativeFailure::Is(const base::Error& target) const {
  // Only the first entry counts, and its text must match in full; the emptiness test has to come
  // before front().
  return target == ErrCommitNotSent && !Entries.empty() &&
         Entries.front().Message == kCommitNotSentMessage;
}

base::Error NativeFailure::ToError() const {
  // Joined in so that a caller's is(ErrCommitNotSent) finds it through the chain, next to the
  // process error.
  base::Error cause = Is(ErrCommitNotSent) ? base::Error::Join({Exit, ErrCommitNotSent}) : Exit;
  return base::Error::Typed(*this, Error(), cause);
}

std::vector<NativeErrorEntry> parseNativeErrors(std::string_view stdout_text) {
  Receipt receipt;
  // Decode returns an error when it fails, so a true result means there is no usable receipt. One
  // entry of the wrong type, such as a code given as a string, discards the whole list.
  if (base::json::Decode(stdout_text, receipt, base::json::Mode::kLenient)) return {};
  if (receipt.schema != kReceiptSchema || receipt.ok) return {};
  return std::move(receipt.errors);
}

base::Error nativeFault(std::string_view verb, const base::Error& process_error, bool truncated,
                        std::string_view stdout_text, std::string_view stderr_text) {
  NativeFailure failure;
  failure.Verb = std::string(verb);
  failure.Entries = parseNativeErrors(stdout_text);
  failure.Exit = process_error;
  failure.Truncated = truncated;
  // The separator is added even when one side is empty, and the loop below strips it again if it
  // ends up last. "out\n" and "err\n\n" become "out\n\nerr", while two empty texts leave nothing.
  std::string output = std::string(stdout_text) + "\n" + std::string(stderr_text);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  failure.Output = std::move(output);
  failure.Stderr = std::string(base::TrimSpace(stderr_text));

  const base::Error as_error = failure.ToError();
  // Tested before the codes, so a refused key wins over a known number such as 155004, and the
  // fault then carries no native_code.
  if (IsIdentityRefused(as_error)) {
    return errcat::New("auth.failed", {{"detail", as_error.text()}}, as_error).ToError();
  }
  // The whole list is searched for specific codes before any wrapper is considered: 155004
  // followed by 170013 gives 155004, although the wrapper comes later.
  std::optional<KnownCode> known = LastKnown(failure.Entries, svnCodeKeys);
  if (!known) known = LastKnown(failure.Entries, svnWrapperCodes);
  if (!known) return as_error;
  // The full failure text goes in as detail and the failure itself as the cause, so neither the
  // entries nor the process error are lost.
  return errcat::New(known->key,
                     {{"detail", as_error.text()}, {"native_code", fmt::format("E{}", known->code)}},
                     as_error)
      .ToError();
}

}  // namespace torvex::client
