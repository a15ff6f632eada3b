/*
 * Checks the rules a GUI blob must pass and the exact JSON it travels as. Two tables of values go
 * through Validate and the error text is compared, with an empty expected text meaning valid.
 * Separate tests pin the envelope limit to the byte and the encoded form of both records.
 */
#include "pkg/guiblob/blob.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace torvex::guiblob {
namespace {

constexpr char kUuid[] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr char kSize[] = "invalid GUI blob size or encoding";
constexpr char kEnvelope[] = "GUI blob exceeds transport envelope";
constexpr char kVersion[] = "invalid GUI blob version";

struct WriteCase {
  std::string label;
  Write write;
  std::string want;  // empty: valid
};

// GoogleTest finds this through argument-dependent lookup and prints the label instead of a value
// that may hold 32 KiB of data.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class WriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, Validates) {
  const WriteCase& c = GetParam();
  base::Error err = c.write.Validate();
  if (c.want.empty()) {
    EXPECT_FALSE(err) << err.text();
  } else {
    EXPECT_EQ(err.text(), c.want);
  }
}

// Each label becomes part of a test name, so it must be unique and hold just letters, digits and
// underscores. The escaped sizes decide two rows: 32,768 "<" grow to 196,608 bytes, and as many
// quotes, at two bytes each, to 65,536, both past the 49,152 limit although the data itself is of
// legal size.
INSTANTIATE_TEST_SUITE_P(
    Write, WriteTest,
    ::testing::Values(WriteCase{"first", Write{"", "{}"}, ""},
                      WriteCase{"versioned", Write{kUuid, "x"}, ""},
                      WriteCase{"braced_version", Write{std::string("{") + kUuid + "}", "x"}, ""},
                      WriteCase{"largest", Write{"", std::string(kMaxDataBytes, 'a')}, ""},
                      WriteCase{"one_over", Write{"", std::string(kMaxDataBytes + 1, 'a')}, kSize},
                      WriteCase{"invalid_utf8", Write{"", "ab\xc3"}, kSize},
                      // 32768 bytes pass the size rule, but each "<" takes six escaped.
                      WriteCase{"escaped_past_envelope", Write{"", std::string(kMaxDataBytes, '<')},
                                kEnvelope},
                      WriteCase{"digit_version", Write{"7", "x"}, kVersion},
                      // The envelope is checked before the version.
                      WriteCase{"envelope_before_version",
                                Write{"7", std::string(kMaxDataBytes, '"')}, kEnvelope}),
    [](const auto& info) { return info.param.label; });

TEST(WriteEnvelope, IsTwentyFiveBytesPlusEscapedTexts) {
  // Each "\n" is written as two bytes; 24,563 of them plus one "a" make
  // 25 + 49,126 + 1 = 49,152 bytes.
  Write at_limit{"", std::string(24563, '\n') + "a"};
  EXPECT_FALSE(at_limit.Validate()) << at_limit.Validate().text();
  // The data is 24,565 bytes, well inside the size rule, so it is the envelope of 49,153 bytes
  // that gets refused.
  Write over{"", std::string(24563, '\n') + "ab"};
  EXPECT_EQ(over.Validate().text(), kEnvelope);
}

struct StateCase {
  std::string label;
  State state;
  std::string want;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.label; }

class StateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateTest, Validates) {
  const StateCase& c = GetParam();
  base::Error err = c.state.Validate();
  if (c.want.empty()) {
    EXPECT_FALSE(err) << err.text();
  } else {
    EXPECT_EQ(err.text(), c.want);
  }
}

// Rows follow the order of State's checks: realm, data without a version, then the rules of a
// write. A version with empty data is valid, which tells a cleared state from one that was never
// set, and the conflict flag has no effect on the verdict.
INSTANTIATE_TEST_SUITE_P(
    State, StateTest,
    ::testing::Values(
        StateCase{"no_state", State{kUuid, "", "", false}, ""},
        StateCase{"cleared", State{kUuid, kUuid, "", false}, ""},
        StateCase{"conflict", State{kUuid, kUuid, "old", true}, ""},
        StateCase{"bad_realm", State{"realm", "", "", false}, "invalid GUI blob realm"},
        StateCase{"unversioned", State{kUuid, "", "x", false}, "unversioned GUI blob"},
        StateCase{"bad_version", State{kUuid, "1", "x", false}, kVersion},
        StateCase{"too_large", State{kUuid, kUuid, std::string(kMaxDataBytes + 1, 'a'), false},
                  kSize}),
    [](const auto& info) { return info.param.label; });

TEST(GuiBlobJson, WritesMembersInOrderAndOmitsFalseConflict) {
  base::Result<std::string> state =
      base::json::EncodeCompact(State{kUuid, "", "", false}, base::json::Html::kKeep);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, std::string(R"({"realm_id":")") + kUuid + R"(","version":"","data":""})");
  // Escaping turns each angle bracket from one byte into six, the growth that the envelope limit
  // has to count.
  base::Result<std::string> write =
      base::json::EncodeCompact(Write{"", "<a>"}, base::json::Html::kEscape);
  ASSERT_TRUE(write);
  EXPECT_EQ(*write, R"({"expected":"","data":"\u003ca\u003e"})");
}

}  // namespace
}  // namespace torvex::guiblob
