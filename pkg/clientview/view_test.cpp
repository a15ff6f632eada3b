/*
 * Exercises the view rules, decoding and storing through the public functions. Many checks start
 * from ValidView, a record that passes, and alter it; the rule table pairs such changes with the
 * exact message expected. Indented turns a view into the text form that StoreIfNewer writes, so
 * the decode tests feed it to Decode, sometimes with text spliced in or appended, and the store
 * tests compare it with the file on disk. StoreTest gives each test a fresh temporary directory in
 * which the view's parent directories don't exist yet.
 */
#include "pkg/clientview/view.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "base/files.hpp"
#include "base/quote.hpp"

namespace torvex::clientview {
namespace {

constexpr char kSpace[] = "must be non-empty and have no surrounding whitespace";
constexpr char kLength[] = "must be valid UTF-8 and at most 80 characters";
constexpr char kControl[] = "must not contain control characters";

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

struct Case {
  std::string name;
  std::string want;  // empty: valid
};

// Test output names the case by its text, quoted, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << base::quote(c.name); }

class DisplayNameTest : public ::testing::TestWithParam<Case> {};

TEST_P(DisplayNameTest, Checks) {
  const Case& c = GetParam();
  base::Error err = ValidateServerDisplayName(c.name);
  if (c.want.empty()) {
    EXPECT_FALSE(err) << err.text();
  } else {
    EXPECT_EQ(err.text(), c.want);
  }
}

// The no-break space splits two ways: inside a name it is allowed, at the end it counts as
// surrounding white space. U+0085 and 0x7F fall in the control range, while the lone byte 0xFF
// isn't valid UTF-8 and so gives the length message, which covers both faults.
INSTANTIATE_TEST_SUITE_P(ServerDisplayName, DisplayNameTest,
                         ::testing::Values(Case{"Serwer Główny", ""},
                                           Case{Repeat("ż", 80), ""},  // 160 bytes, 80 code points
                                           Case{"a\u00a0b", ""}, Case{Repeat("ż", 81), kLength},
                                           Case{"", kSpace}, Case{"name ", kSpace},
                                           Case{" name", kSpace}, Case{"name\u00a0", kSpace},
                                           Case{"na\tme", kControl}, Case{"na\u0085me", kControl},
                                           Case{"na\x7fme", kControl}, Case{"na\xffme", kLength},
                                           // Length comes before control characters.
                                           Case{Repeat("a", 80) + "\x01", kLength}));

// ---- the View record ----

constexpr char kClient[] = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
constexpr char kRealm[] = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kRepo[] = "11111111-2222-4333-8444-555555555555";
// Not listed by ValidView, so it can serve as a second repository, a parent, another realm or an
// id the view doesn't know.
constexpr char kRepo2[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kRequest[] = "99999999-8888-4777-8666-555555555555";

base::Time At(std::int64_t seconds) { return base::Time::FromUnix(1'700'000'000 + seconds); }

// A record that passes Validate, returned by value so that callers can alter it freely. Generation
// 3 leaves room below for the rollback test and above for the newer view. Optional members such as
// capabilities and the counterparty alias stay unset, so setting one is a single change.
View ValidView() {
  View v;
  v.schema = "torvex.client-view/v2";
  v.server_display_name = "Serwer";
  v.client_id = kClient;
  v.realm_id = kRealm;
  v.realm_alias = "alpha";
  v.generation = 3;
  v.generated_at = At(0);
  v.client_role = "normal";
  Repository r;
  r.repo_id = kRepo;
  r.display_name = "Docs";
  // The path repeats the repository id, but nothing ties the two together: rows in the rule table
  // pass with other paths.
  r.url = "svn+ssh://_torvex-client@files.example/" + std::string(kRepo);
  r.access = "rw";
  r.state = "active";
  v.repositories.push_back(r);
  LockReleaseRequest q;
  q.request_id = kRequest;
  q.repo_id = kRepo;
  q.path = "trunk/a.txt";
  q.observed_lock_id = "opaquelocktoken:1";
  q.role = "requester";
  q.state = "pending";
  q.created_at = At(10);
  q.updated_at = At(10);
  q.expires_at = At(20);
  v.lock_release_requests.push_back(q);
  return v;
}

// One row of the table: `change` edits a fresh ValidView and `want` is the full message, index and
// field included. `name` becomes part of the test's name, so it must be unique and hold just
// letters, digits and underscores.
struct Rule {
  std::string name;
  std::function<void(View&)> change;
  std::string want;  // empty: still valid
};

std::string Repo0(std::string_view tail) { return "repositories[0]." + std::string(tail); }
// Unlike Repo0 it adds no dot, since the timestamps message follows the index with a space;
// callers that name a field pass the dot themselves.
std::string Lock0(std::string_view tail) { return "lock_release_requests[0]" + std::string(tail); }

void SetURL(View& v, std::string url) { v.repositories[0].url = std::move(url); }
void SetPath(View& v, std::string path) { v.lock_release_requests[0].path = std::move(path); }

const std::string kTransport = Repo0("url must use restricted svn+ssh transport");
const std::string kBadPath = Lock0(".path is invalid");

// Rows with a message aim at one rule; where a row makes further edits, as ro_creates does, these
// keep other rules satisfied. Rows with an empty `want` pin what must stay accepted. Boundaries
// come in pairs: a path of 4096 characters passes and 4097 fails, a lock id of 2048 passes and
// 2049 fails. The repo_id row also leaves the lock release request without its repository, yet the
// repository's message wins because repositories are checked first.
std::vector<Rule> Rules() {
  return {
      {"valid", [](View&) {}, ""},
      {"schema_v1", [](View& v) { v.schema = "torvex.client-view/v1"; },
       "unsupported client view schema \"torvex.client-view/v1\""},
      {"display_name", [](View& v) { v.server_display_name = " x"; },
       "client view server_display_name: must be non-empty and have no surrounding whitespace"},
      {"client_id", [](View& v) { v.client_id = "client"; }, "client view client_id must be UUID"},
      {"client_id_braces", [](View& v) { v.client_id = "{" + std::string(kClient) + "}"; }, ""},
      {"realm_id", [](View& v) { v.realm_id = ""; }, "client view realm_id must be UUID"},
      {"alias_not_normal", [](View& v) { v.realm_alias = "Alpha"; },
       "client view realm_alias is invalid"},
      {"generation_zero", [](View& v) { v.generation = 0; },
       "client view generation and generated_at are required"},
      {"generated_at_zero", [](View& v) { v.generated_at = {}; },
       "client view generation and generated_at are required"},
      {"role", [](View& v) { v.client_role = "admin"; },
       "client view client_role must be normal or ro"},
      {"ro_creates",
       [](View& v) {
         // Access is lowered along with the role so that the capability is the one rule left
         // broken.
         v.client_role = "ro";
         v.repositories[0].access = "r";
         v.capabilities = Capabilities{true};
       },
       "client view read-only role cannot create repositories"},
      {"ro_no_capabilities",
       [](View& v) {
         // Without the lowered access this would fail as access_ro_role does, since "rw" exceeds a
         // read-only role.
         v.client_role = "ro";
         v.repositories[0].access = "r";
       },
       ""},
      {"repo_id", [](View& v) { v.repositories[0].repo_id = "x"; }, Repo0("repo_id must be UUID")},
      {"repo_duplicated", [](View& v) { v.repositories.push_back(v.repositories[0]); },
       "repositories[1].repo_id is duplicated"},
      {"repo_display_blank", [](View& v) { v.repositories[0].display_name = " \u3000"; },
       Repo0("display_name is invalid")},
      {"repo_display_newline", [](View& v) { v.repositories[0].display_name = "a\nb"; },
       Repo0("display_name is invalid")},
      {"url_data_account_upper_scheme",
       [](View& v) { SetURL(v, "SVN+SSH://_torvex-data@h/any/path"); }, ""},
      {"url_port", [](View& v) { SetURL(v, "svn+ssh://_torvex-client@h:22/p"); }, kTransport},
      {"url_empty_port", [](View& v) { SetURL(v, "svn+ssh://_torvex-client@h:/p"); }, kTransport},
      {"url_ip_literal", [](View& v) { SetURL(v, "svn+ssh://_torvex-client@[::1]/p"); }, ""},
      {"url_ip_literal_port", [](View& v) { SetURL(v, "svn+ssh://_torvex-client@[::1]:22/p"); },
       kTransport},
      {"url_query", [](View& v) { SetURL(v, "svn+ssh://_torvex-client@h/p?x=1"); }, kTransport},
      {"url_fragment", [](View& v) { SetURL(v, "svn+ssh://_torvex-client@h/p#f"); }, kTransport},
      {"url_other_user", [](View& v) { SetURL(v, "svn+ssh://root@h/p"); }, kTransport},
      {"url_no_user", [](View& v) { SetURL(v, "svn+ssh://h/p"); }, kTransport},
      {"url_no_host", [](View& v) { SetURL(v, "svn+ssh://_torvex-client@/p"); }, kTransport},
      {"url_scheme", [](View& v) { SetURL(v, "svn://_torvex-client@h/p"); }, kTransport},
      {"url_unparsable", [](View& v) { SetURL(v, "svn+ssh://_torvex-client@h/p%zz"); }, kTransport},
      {"url_control", [](View& v) { SetURL(v, "svn+ssh://_torvex-client@h/p\n"); }, kTransport},
      // The user before the last "@" decides; the first "@" is part of it.
      {"url_userinfo_at", [](View& v) { SetURL(v, "svn+ssh://_torvex-client@evil@h/p"); },
       kTransport},
      {"url_password", [](View& v) { SetURL(v, "svn+ssh://_torvex-client:secret@h/p"); },
       Repo0("url contains a password")},
      {"url_empty_password", [](View& v) { SetURL(v, "svn+ssh://_torvex-data:@h/p"); },
       Repo0("url contains a password")},
      {"access", [](View& v) { v.repositories[0].access = "w"; }, Repo0("access must be r or rw")},
      {"access_ro_role", [](View& v) { v.client_role = "ro"; },
       Repo0("access exceeds global read-only role")},
      {"state", [](View& v) { v.repositories[0].state = "deleted"; }, Repo0("state is invalid")},
      {"owner_realm", [](View& v) { v.repositories[0].owner_realm_id = "r"; },
       Repo0("owner_realm_id must be UUID")},
      {"attachment_policy", [](View& v) { v.repositories[0].attachment_policy = "maybe"; },
       Repo0("attachment_policy is invalid")},
      {"editing_policy", [](View& v) { v.repositories[0].editing_policy = "free"; },
       Repo0("editing_policy is invalid")},
      {"purpose", [](View& v) { v.repositories[0].purpose = "archive"; },
       Repo0("purpose is invalid")},
      {"parent_on_shelf",
       [](View& v) {
         v.repositories[0].purpose = "upload_shelf";
         v.repositories[0].parent_repo_id = kRepo2;
       },
       ""},
      {"parent_on_trash",
       [](View& v) {
         // The same parent id passes on a shelf; the purpose alone makes it invalid here.
         v.repositories[0].purpose = "upload_trash";
         v.repositories[0].parent_repo_id = kRepo2;
       },
       Repo0("parent_repo_id is invalid")},
      {"parent_without_purpose", [](View& v) { v.repositories[0].parent_repo_id = kRepo2; },
       Repo0("parent_repo_id is invalid")},
      {"parent_is_self",
       [](View& v) {
         // A shelf whose parent is a well-formed UUID: the self reference is all that is left to
         // refuse.
         v.repositories[0].purpose = "upload_shelf";
         v.repositories[0].parent_repo_id = kRepo;
       },
       Repo0("parent_repo_id is invalid")},
      // Entries are checked in order: the second entry's fault is reported
      // with its own index.
      {"second_entry_index",
       [](View& v) {
         // Copied from the first entry with a new id, because a repeated id would be reported as
         // duplicated before the state is looked at.
         Repository r = v.repositories[0];
         r.repo_id = kRepo2;
         r.state = "gone";
         v.repositories.push_back(r);
       },
       "repositories[1].state is invalid"},
      {"request_id", [](View& v) { v.lock_release_requests[0].request_id = "1"; },
       Lock0(".request_id must be UUID")},
      {"request_duplicated",
       [](View& v) { v.lock_release_requests.push_back(v.lock_release_requests[0]); },
       "lock_release_requests[1].request_id is duplicated"},
      {"request_repo_not_projected", [](View& v) { v.lock_release_requests[0].repo_id = kRepo2; },
       Lock0(".repo_id is not projected")},
      {"request_repo_revoked", [](View& v) { v.repositories[0].state = "revoked"; }, ""},
      {"path_nested", [](View& v) { SetPath(v, "a/b/c d.txt"); }, ""},
      {"path_empty", [](View& v) { SetPath(v, ""); }, kBadPath},
      {"path_space", [](View& v) { SetPath(v, " a"); }, kBadPath},
      {"path_trailing_space", [](View& v) { SetPath(v, "a "); }, kBadPath},
      {"path_leading_slash", [](View& v) { SetPath(v, "/a"); }, kBadPath},
      {"path_trailing_slash", [](View& v) { SetPath(v, "a/"); }, kBadPath},
      {"path_double_slash", [](View& v) { SetPath(v, "a//b"); }, kBadPath},
      {"path_dot_segment", [](View& v) { SetPath(v, "a/./b"); }, kBadPath},
      {"path_dotdot_pair", [](View& v) { SetPath(v, "a/../b"); }, kBadPath},
      {"path_backslash", [](View& v) { SetPath(v, "a\\b"); }, kBadPath},
      {"path_dot", [](View& v) { SetPath(v, "."); }, kBadPath},
      {"path_dotdot", [](View& v) { SetPath(v, ".."); }, kBadPath},
      {"path_up", [](View& v) { SetPath(v, "../a"); }, kBadPath},
      {"path_too_long", [](View& v) { SetPath(v, std::string(4097, 'a')); }, kBadPath},
      {"path_longest", [](View& v) { SetPath(v, std::string(4096, 'a')); }, ""},
      {"lock_id_longest",
       [](View& v) { v.lock_release_requests[0].observed_lock_id = std::string(2048, 'x'); }, ""},
      {"lock_id_too_long",
       [](View& v) { v.lock_release_requests[0].observed_lock_id = std::string(2049, 'x'); },
       Lock0(".observed_lock_id is invalid")},
      {"lock_id_cr", [](View& v) { v.lock_release_requests[0].observed_lock_id = "a\rb"; },
       Lock0(".observed_lock_id is invalid")},
      {"request_role", [](View& v) { v.lock_release_requests[0].role = "owner"; },
       Lock0(".role is invalid")},
      {"counterparty", [](View& v) { v.lock_release_requests[0].counterparty_realm_alias = "ab"; },
       Lock0(".counterparty_realm_alias is invalid")},
      {"request_state", [](View& v) { v.lock_release_requests[0].state = "done"; },
       Lock0(".state is invalid")},
      {"created_zero", [](View& v) { v.lock_release_requests[0].created_at = {}; },
       Lock0(" timestamps are invalid")},
      {"updated_before", [](View& v) { v.lock_release_requests[0].updated_at = At(9); },
       Lock0(" timestamps are invalid")},
      {"expires_equal", [](View& v) { v.lock_release_requests[0].expires_at = At(10); },
       Lock0(" timestamps are invalid")},
  };
}

void PrintTo(const Rule& c, std::ostream* os) { *os << c.name; }

class ViewRuleTest : public ::testing::TestWithParam<Rule> {};

TEST_P(ViewRuleTest, Validate) {
  View v = ValidView();
  GetParam().change(v);
  base::Error err = v.Validate();
  if (GetParam().want.empty()) {
    EXPECT_FALSE(err) << err.text();
  } else {
    // Comparing the whole text also pins the order of the rules: if another rule fired first, the
    // message would differ.
    EXPECT_EQ(err.text(), GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(View, ViewRuleTest, ::testing::ValuesIn(Rules()),
                         [](const auto& info) { return info.param.name; });

// Walks through a normal client with no capabilities, an explicit no and an explicit yes, then a
// read-only client with the capabilities gone again, where the role has to win over the permissive
// default.
TEST(ViewTest, CanCreateRepositories) {
  View v = ValidView();
  EXPECT_TRUE(v.CanCreateRepositories());
  v.capabilities = Capabilities{false};
  EXPECT_FALSE(v.CanCreateRepositories());
  v.capabilities = Capabilities{true};
  EXPECT_TRUE(v.CanCreateRepositories());
  v.client_role = "ro";
  v.capabilities.reset();
  EXPECT_FALSE(v.CanCreateRepositories());
}

// ---- decoding ----

std::string Indented(const View& v) {
  // EXPECT and not ASSERT, because ASSERT macros need a function returning void. The newline added
  // below matches the one StoreIfNewer appends, which lets the store tests compare file contents
  // directly.
  base::Result<std::string> text = base::json::EncodeIndented(v);
  EXPECT_TRUE(text) << text.error().text();
  return *text + "\n";
}

// The text of a valid view with `extra` spliced in after `anchor`.
std::string Spliced(std::string_view anchor, std::string_view extra) {
  View v = ValidView();
  // Set so that the text has a "capabilities" object to splice into; unset, the member would be
  // left out.
  v.capabilities = Capabilities{true};
  std::string text = Indented(v);
  const std::size_t at = text.find(anchor);
  EXPECT_NE(at, std::string::npos) << anchor;
  // The text lands right behind the first match of the anchor. The anchors in use end at an
  // opening brace, so `extra` has to bring its own trailing comma.
  text.insert(at + anchor.size(), extra);
  return text;
}

TEST(ViewDecodeTest, RoundTripKeepsOpaqueMembers) {
  View v = ValidView();
  v.minimum_client_version = "2.1";
  v.capabilities = Capabilities{false};
  // An object, a null and a number: members the view doesn't interpret have to survive whatever
  // their type, and null has to stay an element of the list.
  v.active_operations = {base::json::Raw(R"({"kind":"upload","anything":[1,{"x":null}]})"),
                         base::json::Raw("null"), base::json::Raw("7")};
  base::Result<View> got = Decode(Indented(v));
  ASSERT_TRUE(got) << got.error().text();
  // Raw members come back re-indented; their compact forms agree.
  EXPECT_EQ(base::json::EncodeCompact(*got), base::json::EncodeCompact(v));
  EXPECT_EQ(got->active_operations.size(), 3u);
  // The written form keeps the declared order and ends in one newline.
  const std::string text = Indented(v);
  EXPECT_LT(text.find("\"schema\""), text.find("\"server_display_name\""));
  EXPECT_LT(text.find("\"client_role\""), text.find("\"capabilities\""));
  EXPECT_LT(text.find("\"lock_release_requests\""), text.find("\"active_operations\""));
}

TEST(ViewDecodeTest, NullListsReadAsEmpty) {
  View v = ValidView();
  // These have to go because the document below lists no repositories, and a leftover request
  // would fail as not projected.
  v.lock_release_requests.clear();
  std::string text = Indented(v);
  // Keeps everything before the "repositories" key, the preceding comma included, so the
  // hand-written ending completes the object.
  const std::string empty_repos = text.substr(0, text.find("\"repositories\""));
  const std::string doc = empty_repos + R"("repositories": null, "active_operations": null})";
  base::Result<View> got = Decode(doc);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->repositories.empty());
  EXPECT_TRUE(got->active_operations.empty());
}

TEST(ViewDecodeTest, RefusesUndeclaredMembersAtEveryLevel) {
  // The anchors open one level each: the root, the capabilities, a repository and a lock release
  // request. The last two depend on the indented layout, with four spaces before an array element,
  // and stop matching if that layout changes.
  for (const auto& [anchor, extra] : std::vector<std::pair<std::string, std::string>>{
           {"{", R"("extra": 1,)"},
           {"\"capabilities\": {", R"("can_delete": true,)"},
           {"\"repositories\": [\n    {", R"("extra": "x",)"},
           {"\"lock_release_requests\": [\n    {", R"("extra": "x",)"}}) {
    base::Result<View> got = Decode(Spliced(anchor, extra));
    ASSERT_FALSE(got) << extra;
    EXPECT_TRUE(got.error().text().starts_with("decode client view: ")) << got.error().text();
    EXPECT_NE(got.error().text().find("unknown field"), std::string::npos) << got.error().text();
  }
}

TEST(ViewDecodeTest, TrailingData) {
  const std::string text = Indented(ValidView());
  // The tails range from a complete second value to a bare word, a stray bracket and an unfinished
  // object: the error is the same whether or not the tail would parse by itself.
  for (const std::string tail : {"{}", "x", "]", "\"s\"", "{"}) {
    base::Result<View> got = Decode(text + tail);
    ASSERT_FALSE(got) << tail;
    EXPECT_TRUE(got.error().is(ErrTrailingData)) << tail << ": " << got.error().text();
    EXPECT_EQ(got.error().text(), "client view contains trailing data");
  }
  EXPECT_TRUE(Decode(text + "\n \t\r\n"));
}

TEST(ViewDecodeTest, OnlyTheFirstMebibyteIsRead) {
  View v = ValidView();
  // A name as long as the limit pushes its closing quote past the cut, so the decoder sees an
  // unfinished string. The name itself breaks no rule, since repository display names have no
  // length limit.
  v.repositories[0].display_name = std::string(kMaxViewBytes, 'd');
  base::Result<View> got = Decode(Indented(v));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("decode client view: ")) << got.error().text();

  // White space past the limit is never looked at, whatever follows it.
  std::string text = Indented(ValidView());
  // Pads the document to exactly the limit, so the appended garbage starts at the first byte that
  // is cut off.
  text.resize(kMaxViewBytes, ' ');
  EXPECT_TRUE(Decode(text + "garbage"));
}

TEST(ViewDecodeTest, ValidationFollowsDecoding) {
  View v = ValidView();
  v.schema = "torvex.client-view/v1";
  base::Result<View> got = Decode(Indented(v));
  ASSERT_FALSE(got);
  // There is no "decode client view" prefix: the document decoded, then Validate refused it, and
  // its error comes through as it is.
  EXPECT_EQ(got.error().text(), "unsupported client view schema \"torvex.client-view/v1\"");
}

// ---- storing ----

class StoreTest : public ::testing::Test {
 protected:
  // path_ lies several levels below the new directory, and those levels aren't created here, which
  // lets a first store show that it makes them.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("clientview-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    path_ = dir_ + "/wc/clients/" + kClient + "/view.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Bypasses StoreIfNewer to plant contents it would not write itself. The temporary stream closes
  // at the end of its statement, so the text can be read back once the call returns.
  void Write(const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  struct stat Stat() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st;
  }
  // Only the view itself is left in its directory: no temporary files.
  void ExpectNoLeftovers() const {
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
      EXPECT_EQ(e.path().filename(), "view.json");
    }
  }

  std::string dir_;
  std::string path_;
};

TEST_F(StoreTest, WritesMissingViewInFileForm) {
  View v = ValidView();
  base::Result<bool> stored = StoreIfNewer(path_, v);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(*stored);
  EXPECT_EQ(Read(), Indented(v));
  EXPECT_EQ(Stat().st_mode & 07777, 0600u);
  struct stat dir {};
  ASSERT_EQ(::stat(std::filesystem::path(path_).parent_path().c_str(), &dir), 0);
  // The store made this directory, so its mode comes from parent_mode and not from the test.
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  ExpectNoLeftovers();
  base::Result<View> loaded = Load(path_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, v);
}

TEST_F(StoreTest, GenerationOnlyGrows) {
  View v = ValidView();
  ASSERT_TRUE(StoreIfNewer(path_, v));
  const std::string first = Read();

  View lower = v;
  lower.generation = 2;
  lower.server_display_name = "Other";
  base::Result<bool> got = StoreIfNewer(path_, lower);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrGenerationRollback)) << got.error().text();

  // Access "r" is valid for a normal client, so the record passes Validate and reaches the
  // comparison, where an equal generation with other content is a conflict.
  View same_changed = v;
  same_changed.repositories[0].access = "r";
  got = StoreIfNewer(path_, same_changed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "client view generation conflicts with cached content");
  EXPECT_EQ(Read(), first);

  View higher = v;
  higher.generation = 4;
  higher.repositories[0].access = "r";
  got = StoreIfNewer(path_, higher);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got);
  EXPECT_EQ(Read(), Indented(higher));
  ExpectNoLeftovers();
}

TEST_F(StoreTest, EqualGenerationWithSameContentWritesNothing) {
  View v = ValidView();
  // The stored file differs in form only: other member order and spacing.
  base::Result<std::string> compact = base::json::EncodeCompact(v);
  ASSERT_TRUE(compact);
  // Planted in compact form, which StoreIfNewer wouldn't write; the comparison has to look past
  // the layout.
  Write(*compact);
  const struct stat before = Stat();
  base::Result<bool> got = StoreIfNewer(path_, v);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);
  const struct stat after = Stat();
  // A file swapped in from a temporary one would have another inode number, so equal inodes show
  // that the planted file wasn't replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Read(), *compact);
}

TEST_F(StoreTest, IdentityNeverChanges) {
  ASSERT_TRUE(StoreIfNewer(path_, ValidView()));
  const std::string first = Read();
  View other_realm = ValidView();
  // Generation 9 is above the stored 3, so the generation rule can't be what refuses these views.
  other_realm.generation = 9;
  other_realm.realm_id = kRepo2;
  View other_client = ValidView();
  other_client.generation = 9;
  other_client.client_id = std::string("{") + kClient + "}";  // same UUID, other text
  for (const View& v : {other_realm, other_client}) {
    base::Result<bool> got = StoreIfNewer(path_, v);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "client view identity changed");
  }
  EXPECT_EQ(Read(), first);
}

TEST_F(StoreTest, DamagedViewIsNotReplaced) {
  View v = ValidView();
  // Three kinds of damage: a second value after the view, a document cut off in the middle, and an
  // undeclared member. They fail with something other than ErrNotExist, so the store has to give
  // up even though `next` is valid and far newer.
  for (const std::string& damaged :
       {Indented(v) + "{}", std::string("{\"schema\":"), Spliced("{", "\"x\": 1,")}) {
    Write(damaged);
    View next = v;
    next.generation = 100;
    base::Result<bool> got = StoreIfNewer(path_, next);
    ASSERT_FALSE(got);
    EXPECT_EQ(Read(), damaged);
  }
}

TEST_F(StoreTest, InvalidNextWritesNothing) {
  View v = ValidView();
  v.client_role = "root";
  base::Result<bool> got = StoreIfNewer(path_, v);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "client view client_role must be normal or ro");
  // Not even the parent directory was made, which shows that validation runs before any work on
  // the disk.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path_).parent_path()));
}

TEST_F(StoreTest, LoadKeepsTheOpenError) {
  // Neither the file nor its parent directory exists. StoreIfNewer relies on this error staying
  // recognizable to treat the case as a first store.
  base::Result<View> got = Load(path_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrNotExist)) << got.error().text();
}

}  // namespace
}  // namespace torvex::clientview
