// Test helpers: placing and lifting the archive admission fence in the
// documented format (nothing in the programs writes it).
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/time.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "pkg/repoworker/archive_admission.hpp"

namespace torvex::repoworker::testing {

inline ArchiveAdmissionBinding ValidArchiveAdmission(std::string state = "held") {
  ArchiveAdmissionBinding b;
  b.schema = kArchiveAdmissionSchema;
  b.repo_id = "6f1c7e2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  b.operation_id = "0b7e2d7c-51f3-4c1a-9a43-7d1f1e8c2b90";
  b.repository_uuid = "d2c8f6a4-1e3b-4c5d-9e7f-8a0b1c2d3e4f";
  b.revision = 42;
  b.epoch = 7;
  b.state = std::move(state);
  b.changed_at = base::Time::FromUnix(1767225600, 123456789);
  return b;
}

// <root>/archive-admission/state.json holding `text` as it is, mode `mode`.
inline base::Error WriteArchiveAdmissionText(const std::string& root, const std::string& text,
                                             mode_t mode = 0600) {
  durable::ReplaceOptions options;
  options.temp_prefix = ".archive-admission-";
  options.mode = mode;
  return durable::ReplaceFile(root + "/archive-admission/state.json", text, options);
}

// The record in the stored form: indented, one final line feed, mode 0600.
inline base::Error WriteArchiveAdmission(const std::string& root,
                                         const ArchiveAdmissionBinding& binding,
                                         mode_t mode = 0600) {
  base::Result<std::string> text = base::json::EncodeIndented(binding);
  if (!text) return text.error();
  return WriteArchiveAdmissionText(root, *text + "\n", mode);
}

}  // namespace torvex::repoworker::testing
