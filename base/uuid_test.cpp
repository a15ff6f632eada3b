/*
 * Tests UUID parsing, the stricter identifier parsing, the canonical check, both generators and
 * ordering. Accepted spellings are all compared with one canonical text, and refusals with the
 * exact error message. The random generator is run with its default source and with small lambdas
 * in its place, which make the fixed bits and the error paths predictable.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/quote.hpp"

namespace torvex::base {
namespace {

// The value behind the accepted forms and the body that the framing tests wrap.
constexpr std::string_view kCanonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

TEST(ParseUuid, AcceptedForms) {
  const std::string_view forms[] = {
      "6f9619ff-8b86-d011-b42d-00c04fc964ff",
      "6F9619FF-8B86-D011-B42D-00C04FC964FF",
      "{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
      "x6f9619ff-8b86-d011-b42d-00c04fc964ff-",  // framing characters are not examined
      "URN:UUID:6F9619FF-8B86-D011-B42D-00C04FC964FF",
      "urn:Uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff",
      "6F9619FF8B86D011B42D00C04FC964FF",
  };
  // Printing each parsed value shows that case, frame and prefix leave no trace in the bytes.
  for (std::string_view text : forms) {
    Result<Uuid> u = ParseUuid(text);
    ASSERT_TRUE(u) << text << ": " << u.error().text();
    EXPECT_EQ(u->to_string(), kCanonical) << text;
  }
  Result<Uuid> u = ParseUuid(kCanonical);
  ASSERT_TRUE(u);
  // The first and last bytes pin the byte order independently of to_string.
  EXPECT_EQ(u->bytes[0], 0x6f);
  EXPECT_EQ(u->bytes[15], 0xff);
}

TEST(ParseUuid, Refused) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The rows cover the length switch, the prefix comparison, the hyphen positions and the digit
  // check. The doubled closing brace row has 38 characters, so one brace is stripped as a frame
  // and the other fails as a digit.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"6F9619FF-8B86-D011-B42D-00C04FC964F", "invalid UUID length: 35"},
      {"6f9619ff-8b86-d011-b42d-00c04fc964ff0", "invalid UUID length: 37"},
      {"6f9619ff8b86d011b42d00c04fc964f", "invalid UUID length: 31"},
      // Length counts bytes: 36 characters, one of them two bytes long.
      {"6f9619ff-8b86-d011-b42d-00c04fc964f\u00e9", "invalid UUID length: 37"},
      {"6f9619ff-8b86-d011-b42d-00c04fc964\u00e9", "invalid UUID format"},
      {"uuid:urn:6f9619ff-8b86-d011-b42d-00c04fc964ff", R"(invalid urn prefix: "uuid:urn:")"},
      {"urn:uuid\n6f9619ff-8b86-d011-b42d-00c04fc964ff", R"(invalid urn prefix: "urn:uuid\n")"},
      {"6f9619ff08b86-d011-b42d-00c04fc964ff", "invalid UUID format"},
      {"6f9619ff-8b86-d011-b42d-00c04fc96-ff", "invalid UUID format"},
      {"6f9619ff-8b86-d011-b42d-00c04fc964fg", "invalid UUID format"},
      {"6f9619ff-8b86-d011-b42d+00c04fc964ff", "invalid UUID format"},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964f}}", "invalid UUID format"},
      {"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964fx", "invalid UUID format"},
      {"6f9619ff8b86d011b42d00c04fc964f-", "invalid UUID format"},
      {"6f9619ff-8b86-d011-b42d-00c04fc9 4ff", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    Result<Uuid> u = ParseUuid(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().text(), c.error) << c.text;
  }
}

TEST(ParseUuidIdentifier, RefusesFramesThatChangeAName) {
  const std::string body(kCanonical);
  // The NUL frame is built by count, since a literal holding it would convert to an empty string.
  for (const std::string& frame :
       std::vector<std::string>{"/", "\\", std::string(1, '\0'), "\n", "\r", "\t", "\x1f"}) {
    // Each frame is tried on both sides, because the front and back characters are checked
    // separately.
    for (const std::string& text : {frame + body + "}", "{" + body + frame}) {
      Result<Uuid> u = ParseUuidIdentifier(text);
      ASSERT_FALSE(u) << quote(text);
      EXPECT_EQ(u.error().text(), "invalid UUID format") << quote(text);
    }
  }
  // 7F and 80 are accepted as frames. The 80 case also needs the unsigned comparison in the check,
  // as a signed char would be negative and count as below 0x20.
  for (const std::string& text : {"{" + body + "}", "x" + body + " ", "\x7f" + body + "\x80", body,
                                 "URN:UUID:" + body, std::string("6f9619ff8b86d011b42d00c04fc964ff")}) {
    Result<Uuid> u = ParseUuidIdentifier(text);
    ASSERT_TRUE(u) << quote(text);
    EXPECT_EQ(u->to_string(), kCanonical);
  }
  // The frame check applies to 38 characters only, so an empty text gets the parser's own length
  // error.
  EXPECT_EQ(ParseUuidIdentifier("").error().text(), "invalid UUID length: 0");
}

TEST(IsCanonicalUuid, OnlyLowerCaseHyphenated) {
  EXPECT_TRUE(IsCanonicalUuid(kCanonical));
  EXPECT_FALSE(IsCanonicalUuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
  // A single capital digit is enough to lose canonical form.
  EXPECT_FALSE(IsCanonicalUuid("6f9619ff-8b86-d011-b42d-00c04fc964Ff"));
  EXPECT_FALSE(IsCanonicalUuid("{6f9619ff-8b86-d011-b42d-00c04fc964ff}"));
  EXPECT_FALSE(IsCanonicalUuid("6f9619ff8b86d011b42d00c04fc964ff"));
  EXPECT_FALSE(IsCanonicalUuid("urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  EXPECT_FALSE(IsCanonicalUuid(""));
}

TEST(NewSha1Uuid, KnownVectors) {
  // Python's uuid.uuid5(uuid.NAMESPACE_OID, name).
  EXPECT_EQ(kNamespaceOid.to_string(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewSha1Uuid(kNamespaceOid, "python.org").to_string(),
            "cd5d0bff-2444-5d26-ab53-4f7db1cb733d");
  // With an empty name only the 16 namespace bytes are hashed.
  EXPECT_EQ(NewSha1Uuid(kNamespaceOid, "").to_string(), "0a68eb57-c88a-5f34-9e9d-27f85e68af4f");
  EXPECT_EQ(NewSha1Uuid(kNamespaceOid,
                        "torvex-recovery:0b8d7f7e-1111-4222-8333-444455556666:"
                        "9c1e2d3f-aaaa-4bbb-8ccc-ddddeeeeffff")
                .to_string(),
            "16c30a7e-5d44-581a-9c7c-819256a9aeb0");
}

TEST(NewRandomUuid, Version4VariantAndDistinct) {
  // A set drops duplicates, so its final size shows whether the values were distinct.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<Uuid> u = NewRandomUuid();
    ASSERT_TRUE(u) << u.error().text();
    const std::string text = u->to_string();
    EXPECT_TRUE(IsCanonicalUuid(text)) << text;
    // Index 14 opens the third group and holds the version digit.
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 opens the fourth group; its top bits are 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(NewRandomUuid, TakesBitsFromTheSource) {
  // With all bits set, only the version and variant positions may differ from f, which shows that
  // the other bits pass through.
  Result<Uuid> ones =
      NewRandomUuid([](std::size_t n) { return Result<std::string>(std::string(n, '\xff')); });
  ASSERT_TRUE(ones);
  EXPECT_EQ(ones->to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // The opposite case: the 4 and the 8 are the only bits the generator sets itself.
  Result<Uuid> zeros =
      NewRandomUuid([](std::size_t n) { return Result<std::string>(std::string(n, '\0')); });
  ASSERT_TRUE(zeros);
  EXPECT_EQ(zeros->to_string(), "00000000-0000-4000-8000-000000000000");
}

TEST(NewRandomUuid, SourceFailures) {
  const Error broken = Error::New("entropy pool on fire");
  Result<Uuid> failed =
      NewRandomUuid([&](std::size_t) -> Result<std::string> { return Fail(broken); });
  ASSERT_FALSE(failed);
  // The source's own error must come back, still recognisable by is() and with no text added.
  EXPECT_TRUE(failed.error().is(broken));
  EXPECT_EQ(failed.error().text(), "entropy pool on fire");

  // This source ignores the requested count and returns five bytes, which must be refused instead
  // of padded.
  Result<Uuid> short_read = NewRandomUuid([](std::size_t) { return Result<std::string>("short"); });
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().text(), "random source returned 5 bytes, want 16");
}

TEST(Uuid, OrderAndEquality) {
  Uuid a;
  Uuid b;
  EXPECT_EQ(a, b);
  // Comparison runs from the first byte, so a difference in the last one decides only because the
  // others are equal.
  b.bytes[15] = 1;
  EXPECT_LT(a, b);
  EXPECT_EQ(a.to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace torvex::base
