#include "base/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace torvex::base {
namespace {

TEST(OpenSslError, NamesTheReasonAndEmptiesTheQueue) {
  // A seed of the wrong length makes OpenSSL queue an error.
  const unsigned char seed[5] = {};
  EXPECT_EQ(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed), nullptr);
  ASSERT_NE(ERR_peek_error(), 0u);
  const Error err = OpenSslError("load key");
  EXPECT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("load key: ")) << err.text();
  EXPECT_GT(err.text().size(), std::string_view("load key: ").size());
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(OpenSslError("again").text(), "again: OpenSSL call failed");
}

}  // namespace
}  // namespace torvex::base
