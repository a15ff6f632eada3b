// A backchannel authority for tests of the server: fixed answers, counted
// calls, and fetches staged as real files that their bodies delete.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "public-shares/authority/fetch.hpp"
#include "public-shares/backchannel/protocol.hpp"

namespace torvex::publicshares::backchannel::testing {

// Answers everything; counts what reached it.
class FakeAuthority final : public Authority {
 public:
  // Mutable because the operations are const, atomic because a test may read it while the server's
  // threads count.
  mutable std::atomic<int> calls{0};
  bool offers = true;
  // Empty by default, so Fetch goes on to stage a file; once set, Fetch returns it unchanged.
  base::Error fetch_error;
  bool hold_fetch = false;  // Fetch waits for its context instead
  mutable std::atomic<bool> fetch_ended_by_context{false};
  std::string staging;  // where fetched leaves are staged
  std::string content = "leaf bytes";
  // The semicolon and the letters outside ASCII test that a name survives the trip through a
  // response header.
  std::string display = "raport roczny; żółw.pdf";

  base::Result<authority::ObjectPermit> Check(const base::Context&,
                                              const authority::ObjectRequest& r) const override {
    ++calls;
    if (r.PublicID == "missing") return base::Fail(authority::ErrNotFound);
    // Sixty-four hex digits and the echoed revision are what validPermit asks for, so the client
    // accepts this permit.
    return authority::ObjectPermit{std::string(64, 'a'), display, r.Revision};
  }
  base::Result<authority::Entry> Enter(const base::Context&, const std::string& alias,
                                       const std::string&) const override {
    ++calls;
    // One alias exists, whatever the slug.
    if (alias != "kasia") return base::Fail(authority::ErrNotFound);
    authority::Entry e;
    e.Revision = 4;
    e.ZizuzProof = "<&>";
    return e;
  }
  base::Result<authority::FetchedLeaf> Fetch(const base::Context& ctx,
                                             const authority::ObjectRequest& r) const override {
    ++calls;
    if (hold_fetch) {
      // Until the request's context ends, as a long staging would.
      (void)ctx.wait_for(std::chrono::seconds(20));
      // True when the context ended, false when the 20 seconds ran out first, so a test can tell
      // the two apart.
      fetch_ended_by_context = ctx.done();
      return base::Fail(authority::ErrNotFound);
    }
    if (fetch_error) return base::Fail(fetch_error);
    // The counter gives each fetch its own file, so two open bodies never share a path.
    const std::string path = staging + "/.public-share-leaf-" + std::to_string(++leaves) + ".tmp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading below.
    std::ofstream(path, std::ios::binary) << content;
    base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
    if (!fd) return base::Fail(fd.error());
    authority::FetchedLeaf leaf;
    leaf.CacheKey = std::string(64, 'c');
    leaf.DisplayName = display;
    leaf.Revision = r.Revision;
    // Size and MD5 are computed from content, so a test that changes content still gets matching
    // metadata.
    leaf.Size = static_cast<std::int64_t>(content.size());
    leaf.MD5 = base::Md5Hex(content);
    leaf.Body = std::make_unique<authority::removeOnClose>(std::move(*fd), path, [] {});
    return leaf;
  }
  base::Result<channel::Projection> Inspect(const std::string&, const std::string&) const override {
    ++calls;
    return channel::Projection{};
  }
  base::Result<channel::UploadProjection> InspectUpload(const std::string&,
                                                        const std::string&) const override {
    ++calls;
    return channel::UploadProjection{};
  }
  base::Error RequestRecipientOTP(const base::Context&,
                                  const recipientotp::Request&) const override {
    ++calls;
    return {};
  }
  base::Result<recipientotp::Grant> VerifyRecipientOTP(
      const base::Context&, const recipientotp::VerifyRequest&) const override {
    ++calls;
    // The one-character hash fails the check in Client::VerifyRecipientOTP, so a test through the
    // client would see this grant refused.
    return recipientotp::Grant{"h", "e", {}};
  }
  // One flag answers for both optional operations, so a test switches them together.
  bool OffersInspectAt() const override { return offers; }
  base::Result<channel::Projection> InspectAt(const base::Context&, const std::string&,
                                              const std::string&, std::int64_t) const override {
    ++calls;
    return channel::Projection{};
  }
  bool OffersUploadStatus() const override { return offers; }
  base::Result<channel::UploadStatus> UploadStatus(
      const base::Context&, const authority::UploadStatusRequest&) const override {
    ++calls;
    return channel::UploadStatus{};
  }
  // Counts fetches that got as far as staging, so held and failed ones are in calls but not here.
  mutable std::atomic<int> leaves{0};
};

}  // namespace torvex::publicshares::backchannel::testing
