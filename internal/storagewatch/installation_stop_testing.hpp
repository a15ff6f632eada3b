// Test helpers: placing an installation stop in the documented format
// (nothing in the programs writes it) and a phase record as the capacity
// watch writes it.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/json.hpp"
#include "base/time.hpp"
#include "internal/durable/replace.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/installation_stop.hpp"

namespace torvex::storagewatch::testing {

inline InstallationStop ValidInstallationStop() {
  InstallationStop stop;
  stop.schema = kInstallationStopSchema;
  stop.operation_id = "3f9a1c2e-7b4d-4e8f-a1b2-c3d4e5f60718";
  stop.previous_manifest_sha256 =
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  stop.candidate_manifest_sha256 =
      "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752";
  stop.requested_at = base::Time::FromUnix(1767225600, 5);
  return stop;
}

// <root>/installation-stop.json holding `text` as it is, mode `mode`.
inline base::Error WriteInstallationStopText(const std::string& root, const std::string& text,
                                             mode_t mode = 0600) {
  durable::ReplaceOptions options;
  options.temp_prefix = ".installation-stop-";
  options.mode = mode;
  options.parent_mode = std::nullopt;
  return durable::ReplaceFile(root + "/" + kInstallationStopFile, text, options);
}

// The record in the stored form: indented, one final line feed, mode 0600.
inline base::Error WriteInstallationStop(const std::string& root, const InstallationStop& stop,
                                         mode_t mode = 0600) {
  base::Result<std::string> text = base::json::EncodeIndented(stop);
  if (!text) return text.error();
  return WriteInstallationStopText(root, *text + "\n", mode);
}

// <root>/capacity-write-policy.json holding `text` as it is.
inline base::Error WritePolicyText(const std::string& root, const std::string& text,
                                   mode_t mode = 0600) {
  durable::ReplaceOptions options;
  options.temp_prefix = ".capacity-policy-";
  options.temp_suffix = "";
  options.mode = mode;
  options.parent_mode = std::nullopt;
  return durable::ReplaceFile(root + "/" + kPolicyFile, text, options);
}

// A phase record in the capacity watch's compact form.
inline std::string PolicyText(const std::string& phase,
                              const std::string& changed_at = "2026-01-01T00:00:00.000000001Z") {
  return "{\"schema\":\"" + std::string(kPolicySchema) + "\",\"phase\":\"" + phase +
         "\",\"changed_at\":\"" + changed_at + "\"}";
}

}  // namespace torvex::storagewatch::testing
