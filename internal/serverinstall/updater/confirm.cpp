/*
 * Asks the operator before an upgrade that needs new configuration keys. The question comes up
 * only when the drift policy is "block" and the plan holds a FAIL finding; warnings pass. The
 * answer is one line from In, and whatever is not a clear yes counts as no.
 */
#include <string>

#include "base/strings.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// The stored line may grow to one byte more than this, and that extra byte is what marks it as too
// long.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

}  // namespace

base::Error Runner::confirmConfigDrift(const Plan& plan, const Options& options) const {
  if (Config->ConfigDrift == "ignore") return {};
  if (Config->ConfigDrift != "block") return {};
  for (const ConfigIssue& issue : plan.ConfigIssues) {
    if (issue.Severity != "FAIL") continue;
    // Tested before Interactive, so an unattended run with Yes set goes ahead. The first FAIL
    // finding settles the matter for all of them.
    if (options.Yes) return {};
    if (!Config->Interactive) return base::Error::New("configuration merge needed before upgrade");
    *Out << "New required config option detected; merge needed after upgrade, proceed? [y/N] ";
    if (confirmInteractive("")) return {};
    return base::Error::New("upgrade cancelled");
  }
  return {};
}

bool Runner::confirmInteractive(std::string_view prompt) const {
  if (!prompt.empty()) *Out << prompt;
  Out->flush();
  std::string line;
  char c = 0;
  bool any = false;
  while (In->get(c)) {
    any = true;
    if (c == '\n') break;
    // An overlong answer is no answer; the rest of it is still consumed.
    if (line.size() <= kMaxAnswerBytes) line.push_back(c);
  }
  // Input that ends before any character is a no, but "y" without a line feed is still accepted.
  if (!any || line.size() > kMaxAnswerBytes) return false;
  const std::string answer = base::ToLower(base::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

}  // namespace torvex::serverinstall::updater
