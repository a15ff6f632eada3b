/*
 * Lays out an onboarding root in a temporary directory for tests and makes bundles they can write
 * into it. `SetUp` creates the root, the clock and the options; `open` then hands the options as
 * they stand to `OpenPrepared`, so a test changes `options_` before it opens a handle. The clock
 * reads through a shared pointer, so moving `*now_` also moves the time it gives to handles opened
 * earlier. `TearDown` removes the whole directory.
 */
#include "pkg/onboarding/store_testing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/child_testing.hpp"
#include "base/ed25519.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::onboarding::testing {

// Equal fills give equal keys and different fills different ones, so tests get distinct keys
// without generating pairs.
std::string BareKey(std::uint8_t fill) {
  base::Ed25519PublicKey k;
  k.bytes.fill(fill);
  return "ssh-ed25519 " + base::Base64Encode(sshkey::Ed25519KeyBlob(k));
}

std::string MakeStoreRoot(const std::string& parent) {
  const std::string root = parent + "/onboarding";
  // The root comes first in the list, because mkdir does not create missing parents.
  for (const std::string& dir : {root, root + "/tickets", root + "/operations", root + "/audit"}) {
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0700.
    EXPECT_EQ(::chmod(dir.c_str(), 0700), 0) << dir;
  }
  const std::string lock = root + "/.toolchain.lock";
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << lock;
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(::chmod(lock.c_str(), 0600), 0);
  return root;
}

void StoreTest::SetUp() {
  // Reachable by other accounts: tests of the mail passes hand the store to
  // the state account.
  base::Result<std::string> dir = base::testing::MakeReachableTempDir("onboarding-test-");
  ASSERT_TRUE(dir) << dir.error().text();
  tmp_ = *dir;
  root_ = MakeStoreRoot(tmp_);
  now_ = std::make_shared<base::Time>(base::Time::FromUnix(1'750'000'000));
  options_.Clock = [now = now_] { return *now; };
  options_.OTPPepper = std::string(kPepper);
  options_.OperationTTL = std::chrono::minutes(30);
  options_.OTPAttempts = 3;
  options_.ReversePortFirst = 42000;
  options_.ReversePortLast = 42009;
}

void StoreTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(tmp_, ec);
}

Files StoreTest::open(Area areas, bool need_otp) {
  base::Result<Files> f =
      OpenPrepared(root_, Access{.Areas = areas, .NeedOTP = need_otp}, options_);
  EXPECT_TRUE(f) << f.error().text();
  return *std::move(f);
}

// A file that cannot be opened or read also gives "", so the result does not tell a missing file
// from an empty one.
std::string StoreTest::slurp(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return "";
  base::Result<std::string> data = base::ReadAll(fd->get(), std::string::npos);
  return data.value_or("");
}

void StoreTest::spit(const std::string& path, std::string_view data, unsigned mode) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd) << fd.error().text();
  ASSERT_FALSE(base::WriteAll(fd->get(), data));
  ASSERT_FALSE(fd->close());
  // The creation mode does not apply to a file that already exists, so the wanted mode is set
  // last.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Hidden names are listed too, so a leftover `.claim-` file shows up in a test's comparison. A
// missing directory gives an empty list.
std::vector<std::string> StoreTest::names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Bundle StoreTest::bundle(std::string_view request_id, std::string_view state, base::Time expires,
                         std::uint16_t port) const {
  Bundle b;
  b.Schema = kBundleSchema;
  b.Operation.Schema = kOperationSchema;
  // Takes what follows the first 24 characters of the request ID: a request ending in
  // "-00000000000a" gives an operation ID ending the same way. With fewer than 24 characters
  // `substr` throws.
  b.Operation.OperationID = "0b5f2c4e-8d7a-4b1e-9c3f-" + std::string(request_id).substr(24);
  b.Operation.ClientID = "7a1c9e2b-3f4d-4c5a-8b6e-0d1f2a3b4c5d";
  b.Operation.OnboardingRequestID = request_id;
  b.Operation.ApprovedPolicy.Kind = kKindDesktop;
  b.Operation.AssignedReversePort = port;
  b.Operation.AttemptsLeft = 3;
  b.Operation.State = state;
  b.Operation.CreatedAt = expires.add(-std::chrono::hours(1));
  b.Operation.ExpiresAt = expires;
  b.Outbox.Schema = kMailOutboxSchema;
  b.Outbox.Template = kOTPMailTemplate;
  b.Outbox.DeliveryState = kDeliveryQueued;
  return b;
}

}  // namespace torvex::onboarding::testing

namespace torvex::onboarding::testing {

// Unlike in `StoreTest::bundle`, the creation time is `now` and the expiry follows from it. The
// code's hash and locator are left at their defaults.
Bundle AuthorizedBundle(std::string_view request_id, std::string_view operation_id,
                        std::string_view client_id, std::string_view realm_id, std::uint16_t port,
                        base::Time now, base::Duration left) {
  Bundle b;
  b.Schema = kBundleSchema;
  Operation& op = b.Operation;
  op.Schema = kOperationSchema;
  op.OperationID = operation_id;
  op.ClientID = client_id;
  op.OnboardingRequestID = request_id;
  op.ApprovedPolicy.RealmID = realm_id;
  op.AssignedReversePort = port;
  op.AttemptsLeft = 3;
  op.State = kStateTunnelAuthorized;
  op.CreatedAt = now;
  op.ExpiresAt = now.add(left);
  b.Outbox.Schema = kMailOutboxSchema;
  b.Outbox.Template = kOTPMailTemplate;
  b.Outbox.DeliveryState = kDeliveryQueued;
  return b;
}

}  // namespace torvex::onboarding::testing
