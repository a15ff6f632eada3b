/*
 * Tests the record parser and the two name checks. A table of JSON texts goes through
 * ParseMetadata with one fixed key, and each refusal must give the same error whatever its cause.
 * Key and shard names are tried at the edges of length, letter case and digit range.
 */
#include "public-shares/cache/metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex::publicshares::cache {
namespace {

const std::string kKey(64, 'a');

// Fills in a valid schema and key so that a case varies only what follows. The comma before
// `members` means that it must hold at least one member.
std::string Record(const std::string& members) {
  return "{\"schema\":\"torvex.public-share-cache/v1\",\"key\":\"" + kKey + "\"," + members + "}";
}

TEST(MetadataTest, ReadingChecks) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The cases with another key or schema spell out the whole object, because Record fixes both.
  const std::vector<Case> cases = {
      {"minimal", Record(R"("size":0,"expires_at":"2027-01-15T09:00:00Z")"), true},
      {"unknown members and any md5",
       Record(R"("size":3,"md5":"XYZ","extra":{"a":[1]},"expires_at":"2027-01-15T09:00:00.5+01:00")"),
       true},
      {"member names in another case",
       Record(R"("SIZE":1,"Expires_At":"2027-01-15T09:00:00Z")"), true},
      {"negative size", Record(R"("size":-1,"expires_at":"2027-01-15T09:00:00Z")"), false},
      {"zero expiry", Record(R"("size":1,"expires_at":"0001-01-01T00:00:00Z")"), false},
      {"no expiry", Record(R"("size":1)"), false},
      {"size not a number", Record(R"("size":"1","expires_at":"2027-01-15T09:00:00Z")"), false},
      {"fractional size", Record(R"("size":1.5,"expires_at":"2027-01-15T09:00:00Z")"), false},
      {"bad time", Record(R"("size":1,"expires_at":"tomorrow")"), false},
      {"other key",
       "{\"schema\":\"torvex.public-share-cache/v1\",\"key\":\"" + std::string(64, 'b') +
           "\",\"size\":1,\"expires_at\":\"2027-01-15T09:00:00Z\"}",
       false},
      {"other schema",
       "{\"schema\":\"torvex.public-share-cache/v2\",\"key\":\"" + kKey +
           "\",\"size\":1,\"expires_at\":\"2027-01-15T09:00:00Z\"}",
       false},
      {"null", "null", false},
      {"trailing data", Record(R"("size":1,"expires_at":"2027-01-15T09:00:00Z")") + "{}", false},
      {"not JSON", "size=1", false},
  };
  // EXPECT does not stop the loop, so each message carries the case name.
  for (const Case& c : cases) {
    base::Result<Metadata> got = ParseMetadata(c.text, kKey);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().is(ErrMetadataInvalid)) << c.name;
      EXPECT_EQ(got.error().text(), "public share cache metadata is invalid") << c.name;
    }
  }
}

TEST(MetadataTest, KeysAndShards) {
  EXPECT_TRUE(validKey(std::string(64, 'f')));
  EXPECT_TRUE(validKey(std::string(64, 'F')));
  EXPECT_FALSE(validKey(std::string(63, 'f')));
  EXPECT_FALSE(validKey(std::string(65, 'f')));
  // The length is right here; only the last character is outside the hexadecimal digits.
  EXPECT_FALSE(validKey(std::string(63, 'f') + "g"));
  EXPECT_TRUE(ShardName("0a"));
  EXPECT_FALSE(ShardName("0A"));
  EXPECT_FALSE(ShardName("0"));
  EXPECT_FALSE(ShardName("0ab"));
}

}  // namespace
}  // namespace torvex::publicshares::cache
