// Public shares as the share service leaves them, for tests that remove
// them: the configuration members that turn shares on, and an active share
// record with a pending token mail for one recipient.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/context.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::e2e {

// The "public_shares" member (with a leading comma) for a fixture below `dir`.
inline std::string PublicSharesMember(const std::string& dir) {
  return ",\n\"public_shares\": {\"enabled\": true, \"base_url\": \"https://share.example/\", "
         "\"zizuz_key_file\": \"" +
         dir + "/secrets/zizuz.key\", \"authority_staging_root\": \"" + dir +
         "/staging\", \"backchannel_network\": \"unix\", \"backchannel_address\": \"" + dir +
         "/backchannel.sock\"}";
}

// Share `id` of `realm` on `repo`, with its token mail to guest@example.org.
inline void SeedShare(const publicshares::channel::Store& store,
                      const repoworker::PublicShareOutbox& outbox, const std::string& id,
                      const std::string& realm, const std::string& repo) {
  publicshares::channel::Record r;
  r.Schema = std::string(publicshares::channel::kShareRecordSchema);
  r.ChannelID = id;
  r.OwnerRealm = realm;
  r.RepoID = repo;
  r.Alias = "alias";
  r.Slug = "slug-" + id.substr(0, 4);
  r.State = "active";
  r.Manifest = publicshares::manifest::Share{};
  r.Manifest->OwnerRealm = realm;
  r.Manifest->RepoID = repo;
  r.Manifest->SourceRoot = ".";
  r.Manifest->Slug = r.Slug;
  r.Manifest->Recipients = {"guest@example.org"};
  r.Recipients = {{"guest@example.org", std::string(64, 'a'), id}};
  r.CreatedAt = base::Time::FromUnix(1'700'000'000);
  r.UpdatedAt = r.CreatedAt;
  ASSERT_FALSE(store.writeRecord(store.recordPath(id), r));
  ASSERT_FALSE(outbox.DeliverPublicShareTokens(base::Background(), r,
                                               {{"guest@example.org", "token-" + id}}));
}

}  // namespace torvex::e2e
