// The data erasure store in the role the realm removal executor gives it.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/servertool/realm_removal_executor.hpp"
#include "pkg/repoworker/data_erasure.hpp"

namespace torvex::servertool {

struct dataErasureJournal final : realmRemovalErasure {
  repoworker::DataErasureStore Store;

  base::Error Accept(const repoworker::RealmRemovalRecord& record,
                     std::int64_t max_days) const override;
  base::Error MarkActiveDataDeleted(std::string_view operation_id) const override;
};

}  // namespace torvex::servertool
