// A private temporary directory per test, removed afterwards.
#pragma once

#include "base/files_testing.hpp"

namespace torvex::publicshares::storage::testing {

class TempRoot : public base::testing::TempDir {
 public:
  TempRoot() : TempDir("storage-") {}
};

}  // namespace torvex::publicshares::storage::testing
