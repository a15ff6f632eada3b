// The Subversion tools of a generation swap: one runner that keeps only the
// tail of a tool's standard error, and the queries and copies made with it.
//
// A program given by bare name is found on this process's search path
// (never through an empty or relative entry); an absolute one is run as it
// is. Tools get this process's environment unchanged, no time limit, and
// stay in this process's group.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/svnrotate/files.hpp"

namespace torvex::svnrotate {

inline constexpr const char* kSvnadmin = "svnadmin";
inline constexpr const char* kSvnlook = "svnlook";
inline constexpr const char* kSvn = "svn";
inline constexpr std::size_t kDiagnosticTailBytes = 4096;

// The last 4,096 bytes written to a tool's standard error.
struct diagnosticTail {
  std::string data;
  void Write(std::string_view bytes);
  [[nodiscard]] const std::string& Bytes() const { return data; }
};

// Runs `program` with `args`, standard input from `in` (Null or a
// descriptor), streaming standard output
// into `out` (none: discarded). A failure to start or a non-zero exit is
// "<program> <args>: <cause>: <stderr tail>".
base::Error runTool(base::Input in, const Writer& out, const std::string& program,
                    const std::vector<std::string>& args);

// runTool without input, returning the whole standard output.
base::Result<std::string> outputTool(const std::string& program,
                                     const std::vector<std::string>& args);

// The youngest revision.
base::Result<std::int64_t> headRev(const std::string& repo,
                                   const std::string& svnlook = kSvnlook);
// svn:date of `rev` as svnlook shows it.
base::Result<base::Time> revDate(const std::string& repo, std::int64_t rev);
// "2024-01-02 15:04:05 +0100 (Tue, 02 Jan 2024)" as an instant.
base::Result<base::Time> parseSvnlookDate(std::string_view text);
// svnlook tree --full-paths of `rev`, untrimmed.
base::Result<std::string> treeListing(const std::string& repo, std::int64_t rev);
// svnadmin lslocks, trimmed; empty when there are no locks.
base::Result<std::string> activeLocks(const std::string& svnadmin, const std::string& repo);

// Loads revision `rev` of `src` into the empty repository `dst` through a
// pipe between two svnadmin processes; `dst` keeps its own UUID.
base::Error dumpRevLoad(const std::string& src, const std::string& dst, std::int64_t rev);
// svnadmin dump --quiet -r low:high, streamed into `out`.
base::Error writeRangeDump(const std::string& repo, const Writer& out, std::int64_t low,
                           std::int64_t high);
// svn log --xml -v of r1 to HEAD, streamed into `out`.
base::Error writeLogXML(const std::string& repo, const Writer& out,
                        const std::string& svn = kSvn);

}  // namespace torvex::svnrotate
