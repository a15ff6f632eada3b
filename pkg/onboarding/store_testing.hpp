// Test fixtures: an onboarding root laid out as the installer lays it out,
// a settable clock and handles opened on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/options.hpp"

namespace torvex::onboarding::testing {

// Builds `<parent>/onboarding` as the installer does: the root and its
// tickets/, operations/ and audit/ with mode 0700, and .toolchain.lock
// created exclusively with mode 0600. Returns the root.
std::string MakeStoreRoot(const std::string& parent);

// "ssh-ed25519 <base64 of a key blob whose key bytes are all `fill`>".
std::string BareKey(std::uint8_t fill);

inline constexpr std::string_view kPepper = "0123456789abcdef0123456789abcdef";

// A desktop operation of realm `realm_id` whose one-time code was accepted
// ("tunnel_authorized") on `port`, expiring `left` after `now`.
Bundle AuthorizedBundle(std::string_view request_id, std::string_view operation_id,
                        std::string_view client_id, std::string_view realm_id, std::uint16_t port,
                        base::Time now, base::Duration left);

// A temporary directory with a store root, a clock the test moves, and
// options that open a handle with every area.
class StoreTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // A handle on the root with `areas`, the test clock and `options_`.
  Files open(Area areas = AreaAll, bool need_otp = true);

  // Reads a file whole; "" when it does not exist.
  static std::string slurp(const std::string& path);
  // Writes a file with `mode`, replacing it.
  static void spit(const std::string& path, std::string_view data, unsigned mode = 0600);
  // Writes a record as the store writes it.
  template <class T>
  static void put(const std::string& path, const T& record) {
    ASSERT_FALSE(atomicWriteJSON(path, record));
  }
  // Names in a directory, sorted.
  static std::vector<std::string> names(const std::string& dir);

  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // An operation bundle as a claim makes it, for writing straight to disk.
  Bundle bundle(std::string_view request_id, std::string_view state, base::Time expires,
                std::uint16_t port = 0) const;

  std::string tmp_;
  std::string root_;
  std::shared_ptr<base::Time> now_;
  Options options_;
};

}  // namespace torvex::onboarding::testing
