#include "public-shares/gate/token_hash.hpp"

#include <gtest/gtest.h>

namespace torvex::publicshares::gate {
namespace {

TEST(TokenHash, LowerCaseHexOfTheBytes) {
  // printf 'tok' | sha256sum; and the empty token.
  EXPECT_EQ(TokenHash("tok"), "1a7674eb4ee78df7e1ac439a93c3fa8e3c945784d4dec9fd8e3011738b2f1d62");
  EXPECT_EQ(TokenHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace torvex::publicshares::gate
