/*
 * Checks the rules that decide whether an archive policy, a release audit or a protection record
 * is accepted, and the digest that ties one policy to the next. The rule tests start from a valid
 * record built by the testing helpers, change it through a small edit function and compare the
 * text of the resulting error, where an empty text means the record was accepted. Other tests
 * cover archive times, which carry an instant and an offset, and the decoder in its strict and
 * lenient modes, including its limit on nested records. Errors convert to true on failure, so a
 * false expectation on a decode means that it succeeded.
 */
#include "pkg/repoworker/archive_policy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/hash.hpp"
#include "pkg/repoworker/archive_testing.hpp"

namespace torvex::repoworker {
namespace {

// The ids differ in their first group, so a record that carries one in place of the other does not
// compare equal to the expected one. That group contains a letter, which gives the upper-case
// cases something to change.
constexpr char kRepo[] = "5e5e5e5e-1111-4222-8333-444444444444";
constexpr char kUUID[] = "6f6f6f6f-1111-4222-8333-444444444444";

// Parses a time, checks the offset in seconds and formats it back. The output is the input except
// in two respects: trailing zeros of the fraction go, so .120 comes back as .12, and an offset of
// +00:00 comes back as Z. The offset is signed as a whole: -05:30 is -(5 * 3600 + 30 * 60) =
// -19800.
TEST(ArchiveTimeTest, OffsetIsKeptAsRead) {
  struct Case {
    const char* in;
    const char* out;
    int offset;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-01-02T03:04:05.5+02:00", "2026-01-02T03:04:05.5+02:00", 7200},
           {"2026-01-02T03:04:05.120Z", "2026-01-02T03:04:05.12Z", 0},
           {"2026-01-01T20:34:05-05:30", "2026-01-01T20:34:05-05:30", -19800},
           {"2026-01-02T01:04:05+00:00", "2026-01-02T01:04:05Z", 0},
       }) {
    SCOPED_TRACE(c.in);
    base::Result<ArchiveTime> t = ParseArchiveTime(c.in);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->offset_seconds, c.offset);
    EXPECT_EQ(FormatArchiveTime(*t), c.out);
  }
  // Same instant, other offset: equal instants, unequal times.
  base::Result<ArchiveTime> a = ParseArchiveTime("2026-01-02T03:04:05+02:00");
  // 03:04:05 at +02:00 is two hours ahead of UTC, which is 01:04:05Z, so the instants agree while
  // the offsets are 7200 and 0.
  base::Result<ArchiveTime> b = ParseArchiveTime("2026-01-02T01:04:05Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->instant, b->instant);
  EXPECT_NE(*a, *b);
  // A space in place of the T is refused.
  EXPECT_FALSE(ParseArchiveTime("2026-01-02 03:04:05Z"));
}

// Pins the exact bytes that are hashed. A change of member order, indentation or time format
// changes the digests, and audits that recorded an earlier digest would no longer match their
// policy.
TEST(ArchivePolicyDigestTest, IsTheHashOfTheIndentedReSerialisation) {
  const RepositoryArchivePolicy p = testing::ArchivedPolicy(kUUID);
  // The expected text has two-space indentation, a line feed after the closing brace and no
  // release member, since the policy has no audit.
  const std::string text = std::string("{\n") +
                           "  \"schema\": \"torvex.repository-archive-policy/v1\",\n" +
                           "  \"operation_id\": \"" + testing::kArchiveOperation + "\",\n" +
                           "  \"repository_uuid\": \"" + kUUID + "\",\n" +
                           "  \"revision\": 3,\n" +
                           "  \"epoch\": 7,\n" +
                           "  \"state\": \"archived\",\n" +
                           "  \"started_at\": \"2026-01-02T03:04:05.5+02:00\"\n" + "}\n";
  EXPECT_EQ(archivePolicyDigest(p), base::Sha256Hex(text));
  // The stored bytes do not matter, the decoded values do.
  RepositoryArchivePolicy decoded;
  // The same values in another member order, without the indentation and with .500 for .5.
  // Decoding followed by serialising removes these differences before the hash is taken.
  ASSERT_FALSE(base::json::Decode(
      R"({"state":"archived","epoch":7,"revision":3,"schema":"torvex.repository-archive-policy/v1",
          "operation_id":")" + std::string(testing::kArchiveOperation) +
          R"(","repository_uuid":")" + kUUID + R"(","started_at":"2026-01-02T03:04:05.500+02:00"})",
      decoded, base::json::Mode::kLenient));
  EXPECT_EQ(archivePolicyDigest(decoded), archivePolicyDigest(p));
  RepositoryArchivePolicy utc = p;
  // The instant stays the same, but the time is then written with another offset, so the hashed
  // text differs.
  utc.started_at.offset_seconds = 0;
  EXPECT_NE(archivePolicyDigest(utc), archivePolicyDigest(p));
}

// Each case edits a fresh valid release policy and names the error that validation has to return.
// Since a single fault is introduced at a time, the texts also show which group of checks catches
// it: form, identifiers, presence of the audit, the audit itself, its binding to the previous
// policy and runtime, and last the agreement of policy and audit.
TEST(ArchivePolicyTest, Rules) {
  using Edit = std::function<void(RepositoryArchivePolicy&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* want;
  };
  // Turns an edit of the audit into an edit of the policy. The audit is copied out of its box,
  // changed and boxed again, while the outer policy stays as it was. The function is captured by
  // value because the returned lambda outlives this call.
  auto audit = [](std::function<void(ArchiveReleaseAudit&)> f) {
    return [f](RepositoryArchivePolicy& p) {
      ArchiveReleaseAudit a = *p.release;
      f(a);
      p.release = Boxed<ArchiveReleaseAudit>(a);
    };
  };
  const std::vector<Case> cases = {
      {"valid release", [](auto&) {}, ""},
      {"valid releasing", [](auto& p) { p.state = "releasing"; }, ""},
      {"schema", [](auto& p) { p.schema = "torvex.repository-archive-policy/v2"; },
       "canonical archive policy is invalid"},
      {"negative revision", [](auto& p) { p.revision = -1; }, "canonical archive policy is invalid"},
      {"epoch zero", [](auto& p) { p.epoch = 0; }, "canonical archive policy is invalid"},
      {"started_at unset", [](auto& p) { p.started_at = {}; }, "canonical archive policy is invalid"},
      {"unknown state", [](auto& p) { p.state = "frozen"; }, "canonical archive policy is invalid"},
      {"upper-case operation", [](auto& p) { p.operation_id = "0B0B0B0B-1111-4222-8333-444444444444"; },
       "canonical archive policy contains invalid UUID"},
      {"braced repository uuid", [](auto& p) { p.repository_uuid = std::string("{") + kUUID + "}"; },
       "canonical archive policy contains invalid UUID"},
      {"released without audit", [](auto& p) { p.release.reset(); },
       "administrative release requires canonical audit"},
      {"archived with audit", [](auto& p) { p.state = "archived"; },
       "unexpected archive release audit"},
      {"audit schema", audit([](auto& a) { a.schema = "torvex.archive-admin-release/v2"; }),
       "invalid canonical administrative release audit"},
      {"blank actor", audit([](auto& a) { a.actor = " \t"; }),
       "invalid canonical administrative release audit"},
      {"actor too long", audit([](auto& a) { a.actor = std::string(129, 'a'); }),
       "invalid canonical administrative release audit"},
      {"reason with line feed", audit([](auto& a) { a.reason = "a\nb"; }),
       "invalid canonical administrative release audit"},
      {"audit repo id without hyphens",
       audit([](auto& a) { a.repo_id = "5e5e5e5e111142228333444444444444"; }),
       "invalid release audit identity"},
      {"audit reuses the archive operation",
       audit([](auto& a) { a.operation_id = testing::kArchiveOperation; }),
       "release audit does not bind an archived policy"},
      {"upper-case digest", audit([](auto& a) {
         // Digits stay as they are and the letters a to f change, so the digest has the same
         // hexadecimal value in another spelling. It is still refused, because digests are
         // compared in lower case.
         for (char& c : a.previous_sha256) c = static_cast<char>(std::toupper(c));
       }),
       "release audit does not bind an archived policy"},
      {"previous not archived", audit([](auto& a) {
         // The digest is computed again after the state is changed. With the old digest the case
         // would fail on the mismatch and say nothing about the state of the previous policy.
         a.previous.state = "freezing";
         a.previous_sha256 = archivePolicyDigest(a.previous);
       }),
       "release audit does not bind an archived policy"},
      {"runtime of another epoch", audit([](auto& a) { a.runtime_before.epoch = 6; }),
       "release audit runtime binding is invalid"},
      {"runtime not archived", audit([](auto& a) { a.runtime_before.state = "freezing"; }),
       "release audit runtime binding is invalid"},
      {"policy skips an epoch", [](auto& p) { p.epoch = 9; },
       "release policy differs from its administrative audit"},
      {"policy of another operation", [](auto& p) { p.operation_id = testing::kArchiveOperation; },
       "release policy differs from its administrative audit"},
      {"policy started at another instant",
       [](auto& p) { p.started_at.instant = p.started_at.instant.add(base::Duration(1)); },
       "release policy differs from its administrative audit"},
      {"policy started at the same instant in another offset",
       [](auto& p) {
         // The start is compared by instant here, so another offset is accepted, while the case
         // before it is refused for a shift of one duration unit. The digest is stricter, as a
         // changed offset changes it.
         p.started_at.offset_seconds = 3600;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in the loop, so an edit cannot carry over into the next case.
    RepositoryArchivePolicy p = testing::ReleasePolicy(kRepo, kUUID);
    c.edit(p);
    EXPECT_EQ(p.validate().text(), c.want);
  }
}

TEST(ArchiveProtectionRecordTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(ArchiveProtectionRecord&)> edit;
    const char* want;
  };
  // Has the accepted form of a digest: 64 lower-case hexadecimal characters. The last two cases
  // break the letter case and the length in turn.
  const std::string digest(64, 'a');
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"valid release", [&](auto& r) {
         // A release needs a reason and the preceding digest together with the state. The two
         // release cases further down leave out one of them each.
         r.state = "released";
         r.reason = "review";
         r.previous_sha256 = digest;
       }, ""},
      {"schema", [](auto& r) { r.schema = "x"; }, "invalid archive protection record"},
      {"epoch zero", [](auto& r) { r.epoch = 0; }, "invalid archive protection record"},
      {"at unset", [](auto& r) { r.at = {}; }, "invalid archive protection record"},
      {"upper-case repo id", [](auto& r) { r.repo_id = "5E5E5E5E-1111-4222-8333-444444444444"; },
       "archive protection requires canonical UUIDs"},
      {"state preparing", [](auto& r) { r.state = "preparing"; }, "invalid archive protection state"},
      {"reason with NUL", [](auto& r) { r.reason = std::string("a\0b", 3); },
       "administrative archive release requires a bounded reason"},
      {"release without reason", [&](auto& r) {
         r.state = "released";
         r.previous_sha256 = digest;
       }, "administrative archive release requires a bounded reason"},
      {"release without digest", [](auto& r) {
         // A missing digest is reported with the text about the reason. The separate digest error
         // is for a value that is present but malformed.
         r.state = "released";
         r.reason = "review";
       }, "administrative archive release requires a bounded reason"},
      {"upper-case digest", [](auto& r) { r.previous_sha256 = std::string(64, 'A'); },
       "invalid preceding archive protection digest"},
      {"short digest", [](auto& r) { r.previous_sha256 = std::string(62, 'a'); },
       "invalid preceding archive protection digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveProtectionRecord r = testing::ArchivedProtection(kRepo, kUUID);
    c.edit(r);
    EXPECT_EQ(r.validate().text(), c.want);
  }
}

TEST(ArchiveRecordCodecTest, StrictReadRefusesUndeclaredMembersAndTrailingData) {
  base::Result<std::string> text = base::json::EncodeIndented(testing::ReleaseAudit(kRepo, kUUID));
  ASSERT_TRUE(text);
  // The caller supplies the error for trailing data, so a reader can name its own kind of file in
  // it. The test checks that this very error comes back.
  const base::Error trailing = base::Error::New("trailing");
  ArchiveReleaseAudit back;
  ASSERT_FALSE(decodeArchiveRecord(*text, back, base::json::Mode::kStrict, trailing));
  EXPECT_EQ(back, testing::ReleaseAudit(kRepo, kUUID));
  EXPECT_TRUE(decodeArchiveRecord(*text + " {}", back, base::json::Mode::kStrict, trailing)
                  .is(trailing));
  std::string extra = *text;
  // Position 1 is just after the opening brace, so the text stays valid JSON and the undeclared
  // member is its one fault. Strict mode refuses it and lenient mode skips it.
  extra.insert(1, "\"note\": 1,");
  EXPECT_TRUE(decodeArchiveRecord(extra, back, base::json::Mode::kStrict, trailing));
  EXPECT_FALSE(decodeArchiveRecord(extra, back, base::json::Mode::kLenient, trailing));
}

TEST(ArchiveRecordCodecTest, NestedReleasesBeyondAFewLevelsAreRefused) {
  auto nested = [](int n) {
    std::string s;
    // One level opens two objects, the policy with its release and the release with its previous
    // policy, so it needs two closing braces. For n = 1 the text is {"release":{"previous":{}}}.
    for (int i = 0; i < n; ++i) s += R"({"release":{"previous":)";
    s += "{}";
    for (int i = 0; i < n; ++i) s += "}}";
    return s;
  };
  RepositoryArchivePolicy p;
  // The limit itself is still accepted and one level more is refused. The empty innermost policy
  // does no harm, because decoding does not validate.
  EXPECT_FALSE(base::json::Decode(nested(base::json::kMaxBoxedDepth), p, base::json::Mode::kLenient));
  base::Error err = base::json::Decode(nested(base::json::kMaxBoxedDepth + 1), p, base::json::Mode::kLenient);
  EXPECT_NE(err.text().find("archive records nest too deeply"), std::string::npos) << err.text();
  // Far beyond the limit the decoder still has to answer with an error instead of recursing until
  // the stack runs out.
  EXPECT_TRUE(base::json::Decode(nested(5000), p, base::json::Mode::kLenient));
}

}  // namespace
}  // namespace torvex::repoworker
