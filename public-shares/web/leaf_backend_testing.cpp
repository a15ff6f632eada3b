/*
 * Stands in for a real backend by answering from public fields that a test fills in first. Check
 * and Fetch look leaves up by public id, the projection calls return the one stored projection,
 * and the upload and OTP calls refuse. A test of overlapping fetches calls hold, starts them,
 * waits in awaitFetches and then calls release. The mutex covers just that hold state and the
 * counters are atomic, so the other fields must not change while calls run on other threads.
 */
#include "public-shares/web/leaf_backend_testing.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/hash.hpp"

namespace torvex::publicshares::web {

namespace {

const base::Error errRefused = base::Error::New("public share resource not found");

class MemoryBody final : public authority::LeafBody {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] int fd() const override { return -1; }
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    // Clamping to what is left keeps at_ within bytes_, so the subtraction cannot wrap. Ten bytes
    // read through a 4-byte buffer come as 4, 4, 2 and then 0, which marks the end.
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Error Close() override { return {}; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::shared_ptr<cache::Store> testCache(const std::string& root, std::int64_t max_size) {
  cache::StoreOptions options;
  // Fixed figures keep the cache's view of the disk independent of the machine the test runs on.
  options.stat_fs = [](const std::string&) -> base::Result<storage::FsStats> {
    return storage::FsStats{1ULL << 30, 4096};
  };
  return std::make_shared<cache::Store>(cache::Config{root, std::chrono::hours(1), max_size},
                                        options);
}

void LeafBackend::hold() {
  const std::lock_guard lock(mu_);
  held_ = true;
}

void LeafBackend::release() {
  {
    // The lock ends before the notify, so a woken thread does not run straight into a mutex still
    // held here.
    const std::lock_guard lock(mu_);
    held_ = false;
  }
  changed_.notify_all();
}

bool LeafBackend::awaitFetches(int n) {
  std::unique_lock lock(mu_);
  // Gives false if fewer than n have started after ten seconds, so a stuck test fails instead of
  // hanging. started_ is never reset: after two earlier fetches, the next one is awaited with n =
  // 3.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= n; });
}

base::Result<authority::ObjectPermit> LeafBackend::Check(
    const base::Context&, const authority::ObjectRequest& request) const {
  ++checks;
  // fetch_sub returns the value before the subtraction: set to 2, the calls see 2 and 1 and are
  // refused, then 0 passes. The refusal comes before the lookup, so it also hits known ids.
  if (refuse_checks.fetch_sub(1) > 0) return base::Fail(errRefused);
  const auto it = leaves.find(request.PublicID);
  if (it == leaves.end()) return base::Fail(errRefused);
  return authority::ObjectPermit{it->second.cache_key, it->second.display_name, request.Revision};
}

base::Result<authority::Entry> LeafBackend::Enter(const base::Context&, const std::string&,
                                                  const std::string&) const {
  return authority::Entry{projection, latest, "proof-" + std::to_string(latest)};
}

base::Result<authority::FetchedLeaf> LeafBackend::Fetch(
    const base::Context& ctx, const authority::ObjectRequest& request) const {
  ++fetches;
  {
    std::unique_lock lock(mu_);
    ++started_;
    // Counted before waiting, so awaitFetches also sees a held fetch. The wait runs in 10 ms
    // slices because a cancelled context does not signal changed_.
    changed_.notify_all();
    while (held_ && !ctx.done()) changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  if (ctx.done()) return base::Fail(ctx.err());
  if (fetch_error) return base::Fail(fetch_error);
  const auto it = leaves.find(request.PublicID);
  if (it == leaves.end()) return base::Fail(errRefused);
  const TestLeaf& leaf = it->second;
  authority::FetchedLeaf out;
  // An override makes the fetched key differ from the one Check gave for the same leaf.
  out.CacheKey = fetched_key.empty() ? leaf.cache_key : fetched_key;
  out.DisplayName = leaf.display_name;
  out.Revision = request.Revision;
  // Size and MD5 describe the whole leaf even when body_cut shortens the body: with 10 bytes and a
  // cut of 4, the size says 10 and reading ends after 4.
  out.Size = static_cast<std::int64_t>(leaf.bytes.size());
  out.MD5 = base::Md5Hex(leaf.bytes);
  out.Body = std::make_unique<MemoryBody>(body_cut ? leaf.bytes.substr(0, *body_cut) : leaf.bytes);
  return out;
}

base::Result<channel::Projection> LeafBackend::Inspect(const std::string&,
                                                       const std::string&) const {
  return projection;
}

base::Result<channel::UploadProjection> LeafBackend::InspectUpload(const std::string&,
                                                                   const std::string&) const {
  return base::Fail(errRefused);
}

base::Error LeafBackend::RequestRecipientOTP(const base::Context&,
                                             const recipientotp::Request&) const {
  return errRefused;
}

base::Result<recipientotp::Grant> LeafBackend::VerifyRecipientOTP(
    const base::Context&, const recipientotp::VerifyRequest&) const {
  return base::Fail(errRefused);
}

base::Result<channel::Projection> LeafBackend::InspectAt(const base::Context&, const std::string&,
                                                         const std::string&, std::int64_t) const {
  return projection;
}

base::Result<channel::UploadStatus> LeafBackend::UploadStatus(
    const base::Context&, const authority::UploadStatusRequest&) const {
  return base::Fail(errRefused);
}

}  // namespace torvex::publicshares::web
