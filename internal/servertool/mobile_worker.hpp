// The three worker modes through which a mobile device joins a realm:
// mobile-onboard (the device's key push after its tunnel login),
// mobile-proof (its first login with that key) and mobile-finish (the
// publication). Standard input and output are the device's SSH channel.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bufio.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json_record.hpp"

namespace torvex::servertool {

// What the device pushes on mobile-onboard's standard input.
struct MobileOnboardPushPayload {
  std::string token;
  std::string public_key;
  std::string fingerprint;

  static auto json_members() {
    using base::json::Member;
    using P = MobileOnboardPushPayload;
    return std::tuple{Member("token", &P::token), Member("public_key", &P::public_key),
                      Member("fingerprint", &P::fingerprint)};
  }
};

inline constexpr std::size_t kMobilePushLimit = 65536;
// How long the device may take to push: the read happens before the write
// gate, but must not hold the process for good either.
inline constexpr base::Duration kMobilePushTime = std::chrono::seconds(30);

inline constexpr std::string_view kMobileWorkerResultSchema = "torvex.mobile-worker-result/v1";

// The one line a successful mode writes.
struct mobileWorkerResult {
  std::string schema{kMobileWorkerResultSchema};
  std::string status;  // "staged", "proved" or "active"
  std::string operation_id;
  std::string client_id;
  std::int64_t service_revision = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = mobileWorkerResult;
    return std::tuple{Member("schema", &R::schema), Member("status", &R::status),
                      Member("operation_id", &R::operation_id, kOmitEmpty),
                      Member("client_id", &R::client_id, kOmitEmpty),
                      Member("service_revision", &R::service_revision, kOmitEmpty)};
  }
};

// The first JSON value of `in` within kMobilePushLimit bytes, read no
// further than its end; unknown members are ignored.
base::Result<MobileOnboardPushPayload> decodeMobileOnboardPush(const base::ByteSource& in);

// mobile-onboard with the fixed configuration path; `in_fd` is the push.
int RunMobileOnboardWorker(int in_fd, std::ostream& out, std::ostream& err);
int runMobileOnboardWorker(std::string_view config_path, int in_fd, std::ostream& out,
                           std::ostream& err, base::Duration push_time = kMobilePushTime);
// `args` are those after the mode word: operation id and client id.
int runMobileProofWorker(std::string_view config_path, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err);
int runMobileFinishWorker(std::string_view config_path, const std::vector<std::string>& args,
                          std::ostream& out, std::ostream& err);

// The work inside the write gate.
int runAdmittedMobileOnboardWorker(std::string_view config_path,
                                   const MobileOnboardPushPayload& push, std::ostream& out,
                                   std::ostream& err);
int runAdmittedMobileProofWorker(std::string_view config_path, const std::string& operation_id,
                                 const std::string& client_id, std::ostream& out,
                                 std::ostream& err);
int runAdmittedMobileFinishWorker(std::string_view config_path, const std::string& operation_id,
                                  const std::string& client_id, std::ostream& out,
                                  std::ostream& err);

}  // namespace torvex::servertool
