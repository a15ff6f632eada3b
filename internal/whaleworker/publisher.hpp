// What the upload service needs of a publisher: one commit per generation,
// and a way to find the commit an interrupted attempt already made.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/whaleworker/journal.hpp"

namespace torvex::whaleworker {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // The revision that carries the generation; the record (in "committing")
  // may gain its commit base, saved through the journal.
  virtual base::Result<std::int64_t> PublishVadir(const base::Context& ctx, Record& record,
                                                  const Journal& journal,
                                                  const std::string& repository_path,
                                                  const std::string& payload_path) = 0;
  // The revision after the record's commit base that carries the
  // generation, 0 when there is none (or no attempt was ever begun).
  virtual base::Result<std::int64_t> FindPublished(const base::Context& ctx, const Record& record,
                                                   const std::string& repository_path) = 0;
};

}  // namespace torvex::whaleworker
