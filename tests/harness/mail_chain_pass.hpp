// torvex-mail send's chain pass as production runs it: as the state
// account, on a store and outboxes handed to it.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/child_testing.hpp"
#include "internal/servertool/mail.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/options.hpp"
#include "pkg/serverconfig/config.hpp"
#include "tests/harness/sshd_harness.hpp"

namespace torvex::e2e {

struct ChainPass {
  int status = -1;
  std::string out;
  std::string err;
};

// One pass over the store at `root` with `options` and `config`, in a child
// that has become the state account (the trees must be its own already).
inline ChainPass ChainAsState(const std::string& root, const onboarding::Options& options,
                              const serverconfig::Config& config) {
  base::Result<std::string> packed = InStateAccount([&]() -> std::string {
    base::Result<onboarding::Files> files = onboarding::OpenPrepared(
        root, onboarding::Access{.Areas = onboarding::AreaAll, .NeedOTP = true}, options);
    if (!files) return base::testing::PackTexts({"-1", "", files.error().text()});
    std::ostringstream out, err;
    const int status = servertool::deliverPendingMail(*files, out, err, config);
    return base::testing::PackTexts({std::to_string(status), out.str(), err.str()});
  });
  EXPECT_TRUE(packed) << packed.error().text();
  const std::vector<std::string> texts =
      packed ? base::testing::UnpackTexts(*packed) : std::vector<std::string>{};
  EXPECT_EQ(texts.size(), 3u);
  if (texts.size() != 3) return {};
  return {std::stoi(texts[0]), texts[1], texts[2]};
}

}  // namespace torvex::e2e
