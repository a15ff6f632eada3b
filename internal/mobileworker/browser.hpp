// The read side of the mobile protocol: repository list, manifest refresh
// with shout notices, directory listings, downloads and drawers. Each
// operation asks the authority what the client may see first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bufio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/mobileworker/interfaces.hpp"
#include "internal/mobileworker/read_spool.hpp"
#include "internal/mobileworker/svn_reader.hpp"
#include "pkg/mobile/v1/results.hpp"

namespace torvex::mobileworker {

inline constexpr std::int64_t kShoutWindow = 20;
inline constexpr std::size_t kMaxDirectoryEntries = 1024;

// "mobile read size differs from repository metadata"
extern const base::Error errReadSizeMismatch;

// Where READ_OBJECT puts the content: a sink and, for a spool, the
// reservation of the declared size before any byte.
struct ReadDestination {
  base::ByteSink sink;
  readSpool* spool = nullptr;  // may be null
};

struct Browser {
  std::int64_t MaxReadBytes = 0;  // 0: no limit
  std::shared_ptr<const mobileworker::Authority> Authority;
  std::shared_ptr<const mobileworker::Reader> Reader;
  std::shared_ptr<const DrawerReader> Drawers;  // may be null

  [[nodiscard]] base::Result<mobile::v1::ListRepositoriesResult> ListRepositories(
      const base::Context& ctx, std::string_view client_id) const;
  [[nodiscard]] base::Result<mobile::v1::RefreshManifestResult> RefreshManifest(
      const base::Context& ctx, std::string_view client_id, std::string_view repo_id,
      std::int64_t known_view_generation, std::int64_t known_repo_revision) const;
  [[nodiscard]] base::Result<mobile::v1::Manifest> ListDirectory(const base::Context& ctx,
                                                                 std::string_view client_id,
                                                                 std::string_view repo_id,
                                                                 std::string_view path,
                                                                 std::int64_t revision) const;
  [[nodiscard]] base::Result<mobile::v1::ReadObjectResult> ReadObject(
      const base::Context& ctx, std::string_view client_id, std::string_view repo_id,
      std::string_view path, const ReadDestination& destination) const;
  [[nodiscard]] base::Result<mobile::v1::ListDrawersResult> ListDrawers(
      const base::Context& ctx, std::string_view client_id) const;

  // The shouts of the log window after `known` up to `head`; none when the
  // reader cannot read logs or the log read fails.
  [[nodiscard]] std::vector<mobile::v1::ShoutNotice> collectShouts(const base::Context& ctx,
                                                                   const std::string& repo_path,
                                                                   std::int64_t known,
                                                                   std::int64_t head) const;

 private:
  [[nodiscard]] base::Result<View> readableView(const base::Context& ctx,
                                                std::string_view client_id,
                                                std::string_view repo_id) const;
};

// The first revision of the shout window ending at `head`.
std::int64_t shoutLogRange(std::int64_t known, std::int64_t head);

// One notice per log entry whose message carries a shout the manifest can
// hold; a notice with a line break is passed over, so that one such commit
// cannot fail every refresh while it lies in the window.
std::vector<mobile::v1::ShoutNotice> shoutsFromLog(const std::vector<svnLogEntry>& log);

struct DrawerDocument {
  std::vector<mobile::v1::DrawerSummary> drawers;  // names as stored
  std::map<std::string, std::string> repos;
};

// The drawer document desktop clients store in their realm's GUI blob; an
// empty text is an empty document. "drawer document is malformed" or
// "drawer document is invalid".
base::Result<DrawerDocument> parseDrawerDocument(std::string_view text);

// 1 to 80 ASCII letters, digits or "-".
bool drawerIDMatches(std::string_view id);

}  // namespace torvex::mobileworker
