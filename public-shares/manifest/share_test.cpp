/*
 * Pins the exact error texts of Share::Validate and the compact JSON form of a Share. valid()
 * builds a share that passes, a test changes it, and text_of turns the outcome into a string in
 * which empty means no error. The table case that changes nothing guards this baseline: if valid()
 * broke a rule itself, other cases could report that failure and not their own. Further tests
 * match errors by identity and send a share through encoding and decoding.
 */
#include "public-shares/manifest/share.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "public-shares/slug/slug.hpp"

namespace torvex::publicshares::manifest {
namespace {

// Lies within the limits of ParsePasswordVerifier: 65536 KiB is between 8192 and 131072, and 3
// passes and 4 lanes are at most 8. A case that uses it can therefore test the channel rules
// without tripping over the verifier's grammar.
constexpr const char* kVerifier =
    "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$"
    "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGQ";

Share valid() {
  Share s;
  s.OwnerRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  s.RepoID = "11111111-2222-4333-8444-555555555555";
  s.SourceRoot = "docs";
  s.Slug = "spring-photos";
  // The public id has 16 characters, the fewest allowed, so the case that drops one lands just
  // below the limit. The path lies inside SourceRoot, which the cases that vary only the root rely
  // on.
  s.Objects = {{"abcdefghij012345", "docs/a.txt", "a.txt", 12}};
  return s;
}

std::string text_of(const base::Error& err) { return err ? err.text() : std::string(); }

TEST(ShareValidate, RulesInOrder) {
  // Most cases break one rule, and some show which error wins. The 4097 objects are copies with
  // one public id, yet the count error is expected and not the duplicate error. An over-long
  // address (247 + 8 = 255 bytes) or name is reported as empty, while an address of 246 + 8 = 254
  // bytes passes.
  const struct {
    std::string name;
    std::function<void(Share&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", [](Share&) {}, ""},
      {"all-zero ids", [](Share& s) { s.RepoID = "00000000-0000-0000-0000-000000000000"; }, ""},
      {"control in message", [](Share& s) { s.InvitationMessage = "hi\x07"; },
       "invitation message contains a control character"},
      {"upper-case realm", [](Share& s) { s.OwnerRealm = "AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee"; },
       "owner_realm: not a UUID"},
      {"braced repo", [](Share& s) { s.RepoID = "{11111111-2222-4333-8444-555555555555}"; },
       "repo_id: not a UUID"},
      {"slug not normalised", [](Share& s) { s.Slug = "Spring-Photos"; },
       "slug must already be normalized"},
      {"slug refused", [](Share& s) { s.Slug = "a--b"; },
       "slug: slug may not contain consecutive hyphens"},
      {"source root absolute", [](Share& s) { s.SourceRoot = "/docs"; },
       "source_root: must be repository-relative"},
      {"closed with password", [](Share& s) {
         s.Recipients = {"a@example.org"};
         s.Password = kVerifier;
       }, "closed channel must not carry a shared password"},
      {"closed with blank password", [](Share& s) {
         // Two spaces are no verifier, and the expected text is the one for a bad verifier, not
         // the closed-channel one, although recipients are set as well.
         s.Recipients = {"a@example.org"};
         s.Password = "  ";
       }, "password_hash is not a supported Argon2id verifier"},
      {"open with password", [](Share& s) { s.Password = kVerifier; }, ""},
      {"257 recipients", [](Share& s) {
         // Numbered r0 to r256, so the addresses differ and only their count is at fault.
         for (int i = 0; i < 257; ++i) s.Recipients.push_back("r" + std::to_string(i) + "@x.org");
       }, "share recipient list exceeds 256 addresses"},
      {"duplicate by case and space", [](Share& s) { s.Recipients = {"A@x.org", " a@X.org "}; },
       "share recipient list contains duplicate address"},
      {"two at signs", [](Share& s) { s.Recipients = {"a@b@x.org"}; },
       "recipients[0]: not an e-mail address"},
      {"leading at", [](Share& s) { s.Recipients = {"ok@x.org", "@x.org"}; },
       "recipients[1]: not an e-mail address"},
      {"trailing at", [](Share& s) { s.Recipients = {"a@"}; },
       "recipients[0]: not an e-mail address"},
      {"comma", [](Share& s) { s.Recipients = {"a,b@x.org"}; },
       "recipients[0]: contains a forbidden character"},
      {"255 bytes", [](Share& s) { s.Recipients = {std::string(247, 'a') + "@x.org12"}; },
       "recipients[0]: empty"},
      {"254 bytes", [](Share& s) { s.Recipients = {std::string(246, 'a') + "@x.org12"}; }, ""},
      {"do-not-follow 0", [](Share& s) { s.DoNotFollow = 0; },
       "do-not-follow: revision 0 is not publishable"},
      {"do-not-follow 1", [](Share& s) { s.DoNotFollow = 1; }, ""},
      {"no objects", [](Share& s) { s.Objects.clear(); }, ""},
      {"4097 objects", [](Share& s) { s.Objects.resize(4097, s.Objects[0]); },
       "object_map must contain at most 4096 objects"},
      {"short public id", [](Share& s) { s.Objects[0].PublicID = "abcdefghij01234"; },
       "object_map[0].public_id: must contain 16 to 64 characters"},
      {"upper-case public id", [](Share& s) { s.Objects[0].PublicID = "Abcdefghij012345"; },
       "object_map[0].public_id: must be lowercase alphanumeric"},
      {"duplicate public id", [](Share& s) { s.Objects.push_back(s.Objects[0]); },
       "duplicate public_id in object map: abcdefghij012345"},
      {"dot segment", [](Share& s) { s.Objects[0].RepoPath = "docs/./a.txt"; },
       "object_map[0].repo_path: contains a relative segment"},
      {"dot-dot segment", [](Share& s) { s.Objects[0].RepoPath = "docs/../a.txt"; },
       "object_map[0].repo_path: contains a relative segment"},
      {"empty segment", [](Share& s) { s.Objects[0].RepoPath = "docs//a.txt"; },
       "object_map[0].repo_path: contains an empty segment"},
      {"backslash", [](Share& s) { s.Objects[0].RepoPath = "docs\\a.txt"; },
       "object_map[0].repo_path: contains a forbidden character"},
      {"leading space", [](Share& s) { s.Objects[0].RepoPath = " docs/a.txt"; },
       "object_map[0].repo_path: must not have surrounding whitespace"},
      {"empty path", [](Share& s) { s.Objects[0].RepoPath = ""; }, "object_map[0].repo_path: empty"},
      {"beside the root", [](Share& s) { s.Objects[0].RepoPath = "docsx/a.txt"; },
       "object_map[0].repo_path: outside source_root"},
      {"the root itself", [](Share& s) { s.Objects[0].RepoPath = "docs"; }, ""},
      {"root with slash, object inside", [](Share& s) { s.SourceRoot = "docs/"; }, ""},
      {"root with slash, object equal", [](Share& s) {
         // The object equals the root, trailing slash included, and passes, although an empty
         // segment inside a path, as in docs//a.txt, is refused.
         s.SourceRoot = "docs/";
         s.Objects[0].RepoPath = "docs/";
       }, ""},
      {"root with slash, object without", [](Share& s) {
         // Without the slash the path neither equals the root docs/ nor starts with it, so it
         // counts as outside.
         s.SourceRoot = "docs/";
         s.Objects[0].RepoPath = "docs";
       }, "object_map[0].repo_path: outside source_root"},
      {"whole repository", [](Share& s) {
         // A root of a single dot admits a path that shares no prefix with it, and the path a/ may
         // keep its trailing slash.
         s.SourceRoot = ".";
         s.Objects[0].RepoPath = "a/";
       }, ""},
      {"513-byte name", [](Share& s) { s.Objects[0].DisplayName = std::string(513, 'n'); },
       "object_map[0].display_name: empty"},
      {"blank name", [](Share& s) { s.Objects[0].DisplayName = " \t"; },
       "object_map[0].display_name: empty"},
      {"name with U+0085", [](Share& s) { s.Objects[0].DisplayName = "a\xC2\x85z"; }, ""},
      {"name with DEL", [](Share& s) { s.Objects[0].DisplayName = "a\x7Fz"; },
       "object_map[0].display_name: contains a control character"},
      {"negative size", [](Share& s) { s.Objects[0].Size = -1; }, "object_map[0].size: negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh share for each case keeps one change from leaking into the next.
    Share s = valid();
    c.change(s);
    EXPECT_EQ(text_of(s.Validate()), c.want);
  }
}

// Compares by sentinel because the texts carry extras: the duplicate error ends with the public id
// and the slug error starts with a field name. Code that branches on is() depends on the wrapping
// keeping the sentinel.
TEST(ShareValidate, SentinelsSurviveTheirWrapping) {
  Share s = valid();
  s.Objects.push_back(s.Objects[0]);
  EXPECT_TRUE(s.Validate().is(ErrDuplicateObject));
  s = valid();
  s.Slug = "a--b";
  EXPECT_TRUE(s.Validate().is(slug::ErrDoubleDash));
  s = valid();
  s.Recipients = {"a@x.org"};
  s.Password = kVerifier;
  EXPECT_TRUE(s.Validate().is(ErrClosedPassword));
}

TEST(ShareJSON, CompactFormKeepsOrderAndOmissions) {
  Share s = valid();
  // Size is optional: once reset, its member vanishes from the text and is not written as 0 or
  // null.
  s.Objects[0].Size.reset();
  base::Result<std::string> text = base::json::EncodeCompact(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"owner_realm\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\","
            "\"repo_id\":\"11111111-2222-4333-8444-555555555555\",\"source_root\":\"docs\","
            "\"slug\":\"spring-photos\",\"object_map\":[{\"public_id\":\"abcdefghij012345\","
            "\"repo_path\":\"docs/a.txt\",\"display_name\":\"a.txt\"}]}");
  // An empty object list is still written, as [], unlike the empty message and recipients, which
  // the first text leaves out.
  s.Objects.clear();
  s.InvitationMessage = "<b>&";
  s.Recipients = {"a@x.org"};
  s.DoNotFollow = 7;
  text = base::json::EncodeCompact(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"invitation_message\":\"\\u003cb\\u003e\\u0026\","
            "\"owner_realm\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\","
            "\"repo_id\":\"11111111-2222-4333-8444-555555555555\",\"source_root\":\"docs\","
            "\"slug\":\"spring-photos\",\"recipients\":[\"a@x.org\"],\"do-not-follow\":7,"
            "\"object_map\":[]}");
  Share back;
  // Decode returns an error, so false means success. The equality below then shows that the
  // escaped angle brackets and ampersand come back as the original characters.
  ASSERT_FALSE(base::json::Decode(*text, back));
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace torvex::publicshares::manifest
