// Fixtures for tests of the upload reaper: an upload channel over a shelf,
// and intake entries written as the link web program writes them.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "public-shares/channel/authority_testing.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/intake/record.hpp"

namespace torvex::uploadworker::testing {

using publicshares::channel::testing::EveryRealm;

// An active upload channel of `realm` (slug "drop", one recipient) whose
// shelf is `shelf`; its channel id.
inline base::Result<std::string> CreateShelfChannel(const publicshares::channel::Store& store,
                                                    const std::string& operation,
                                                    const std::string& realm,
                                                    const std::string& project,
                                                    const std::string& shelf) {
  publicshares::manifest::Upload declaration;
  declaration.OwnerRealm = realm;
  declaration.AuthorityRepoID = project;
  declaration.UploadRepoID = shelf;
  declaration.Slug = "drop";
  declaration.Recipients = {"carl@example.org"};
  auto made = store.CreateUpload(operation, realm, declaration);
  if (!made) return base::Fail(made.error());
  return made->record.ChannelID;
}

struct IntakeUpload {
  std::string id;
  std::string channel;
  std::string name;
  std::string relative_path;
  std::string bytes;
  std::string token_sha256 = std::string(64, 'e');
  base::Time received = base::Time::FromUnix(1'800'000'000);
};

// <root>/<id>/{payload, meta.json, READY} with the link web program's modes;
// returns the record written.
inline publicshares::intake::Record WriteIntake(const std::string& root, const IntakeUpload& u) {
  namespace fs = std::filesystem;
  publicshares::intake::Record r;
  r.Schema = std::string(publicshares::intake::kRecordSchema);
  r.UploadID = u.id;
  r.ChannelID = u.channel;
  r.Alias = "acme";
  r.Slug = "drop";
  r.OriginalName = u.name;
  r.RelativePath = u.relative_path;
  r.Size = static_cast<std::int64_t>(u.bytes.size());
  r.SHA256 = base::Sha256Hex(u.bytes);
  r.TokenSHA256 = u.token_sha256;
  r.ReceivedAt = u.received;
  r.State = "ready";
  const std::string dir = root + "/" + u.id;
  fs::create_directories(dir);
  ::chmod(root.c_str(), 0770);
  ::chmod(dir.c_str(), 0770);
  std::ofstream(dir + "/payload", std::ios::binary) << u.bytes;
  std::ofstream(dir + "/meta.json") << *base::json::EncodeIndented(r) << "\n";
  std::ofstream(dir + "/READY") << u.id << "\n";
  for (const char* name : {"payload", "meta.json", "READY"}) {
    ::chmod((dir + "/" + name).c_str(), 0660);
  }
  return r;
}

}  // namespace torvex::uploadworker::testing
