/*
 * Runs the file-backed result store against real temporary directories, judging it by returned
 * errors and by the exact names, bytes and modes left on disk. Most tests share a fixture that
 * opens a fresh store and build their input from one default ticket, session and error result,
 * altering just the part under test. Bind ties an operation to its request, client, realm and
 * payload hash in a binding file; Save puts the result beside it and Load reads it back. The
 * canonical form of a payload, tested on its own, settles which payloads count as the same.
 */
#include "pkg/repoworker/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/time.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/guiblob/blob.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

namespace v1 = control::v1;
using testing::ReadText;
using testing::WriteText;

// The operation ID is written into file names exactly as spelled here, so the paths the tests
// expect are built from this same text.
constexpr const char* kOperation = "6a0f4f9e-2c4b-4d7a-9f3e-1b2c3d4e5f60";
constexpr const char* kRequest = "0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* kOtherRequest = "1d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a";
constexpr const char* kRealm = "5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e";
constexpr const char* kOtherRealm = "7d8e9f0a-1b2c-4d3e-8f4a-5b6c7d8e9f0a";
constexpr const char* kClient = "client-1";

// The default payload already has sorted members and no white space, so it is its own canonical
// form and a test can hash the literal directly. Its realm_id of "x" is no UUID and matches no
// session, yet Bind accepts it: the realm in the binding comes from the session.
v1::Ticket MakeTicket(std::string type = std::string(v1::kCreateRepository),
                      std::string payload = R"({"name":"Docs","realm_id":"x"})") {
  v1::Ticket t;
  t.schema = std::string(v1::kSchema);
  t.operation_id = kOperation;
  t.request_id = kRequest;
  t.type = std::move(type);
  t.client_id = kClient;
  t.created_at = "2026-01-01T00:00:00Z";
  t.payload = base::json::Raw(std::move(payload));
  return t;
}

// Client and realm agree with what a first Bind of MakeTicket() records, so a default ticket with
// a default session binds again and again.
Session MakeSession() {
  Session s;
  s.ClientID = kClient;
  s.RealmID = kRealm;
  s.CanCreateRepositories = true;
  return s;
}

// The error code stays the same for every type, since callers vary just the type and the
// completion time. The check is EXPECT because a fatal gtest assertion returns without a value and
// will not compile in a function that returns one.
v1::Result ErrorResult(std::string type, base::Time at) {
  auto [result, err] = v1::NewErrorResult(
      kOperation, kRequest, type,
      v1::ErrorBody{.code = "CREATE_REPOSITORY_FORBIDDEN", .message = "no", .details = {}}, at);
  EXPECT_FALSE(err) << err.text();
  return result;
}

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("store-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    // Neither "a" nor "results" exists yet, so each fixture test also relies on the store creating
    // nested directories.
    base::Result<std::unique_ptr<FileStore>> store = NewFileStore(dir_ + "/a/results");
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name) const { return store_->root() + "/" + name; }
  // The type appears in lower case in file names, although tickets carry it in upper case. A
  // binding's path is this path with ".binding" appended.
  std::string result_file(const std::string& type_lower = "create_repository") const {
    return file(std::string(kOperation) + "." + type_lower + ".json");
  }

  // Lists whatever is in the root, stray temporary files included, so comparing the whole set also
  // proves that nothing extra was left. The set sorts the names, as directory order is
  // unspecified.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(store_->root())) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<FileStore> store_;
};

TEST(SessionTest, Validate) {
  struct Case {
    std::string client;
    std::string realm;
    const char* want;  // empty: valid
  };
  // A UUID in braces passes, and a client ID of white space counts as missing. The row with both
  // fields empty fixes the order of the checks: the client error wins over the realm error.
  const Case cases[] = {
      {kClient, kRealm, ""},
      {kClient, std::string("{") + kRealm + "}", ""},
      {" \t\n", kRealm, "authenticated client ID is required"},
      {"", "", "authenticated client ID is required"},
      {kClient, "realm-1", "authenticated realm ID must be UUID"},
      {kClient, "", "authenticated realm ID must be UUID"},
  };
  for (const Case& c : cases) {
    Session s;
    s.ClientID = c.client;
    s.RealmID = c.realm;
    // No error has an empty text, so one comparison covers valid and refused sessions alike.
    EXPECT_EQ(s.Validate().text(), c.want) << c.client << " " << c.realm;
  }
}

// Relative roots fail before a store exists, "./results" and the empty string included; an
// absolute one is cleaned and created.
TEST(NewFileStoreTest, RootMustBeAbsoluteAndIsCreatedPrivate) {
  for (const char* root : {"", "results", "./results"}) {
    base::Result<std::unique_ptr<FileStore>> store = NewFileStore(root);
    ASSERT_FALSE(store) << root;
    EXPECT_TRUE(store.error().is(ErrResultRootNotAbsolute));
    EXPECT_EQ(store.error().text(), "repository result root must be absolute");
  }
  base::Result<std::string> dir = base::MakeTempDir("store-root-");
  ASSERT_TRUE(dir);
  // Cleaning is purely textual: "//x/../deep/results/" becomes "/deep/results", although "x" never
  // existed. The doubled and the trailing slash go as well, which keeps root() usable as a prefix
  // for file names.
  base::Result<std::unique_ptr<FileStore>> store = NewFileStore(*dir + "//x/../deep/results/");
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ((*store)->root(), *dir + "/deep/results");
  struct stat st {};
  ASSERT_EQ(::stat((*store)->root().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // an unexpected special bit would fail here too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::filesystem::remove_all(*dir);
}

TEST_F(FileStoreTest, FirstBindWritesTheBindingOnce) {
  ASSERT_FALSE(store_->Bind(MakeTicket(), MakeSession()));
  const std::string path = result_file() + ".binding";
  // The hash covers the canonical payload, which for this ticket is the same text as the raw one.
  const std::string digest = base::Sha256Hex(R"({"name":"Docs","realm_id":"x"})");
  EXPECT_EQ(ReadText(path),
            std::string("{\n") + "  \"schema\": \"torvex.repository-operation-binding/v1\",\n" +
                "  \"operation_id\": \"" + kOperation + "\",\n" + "  \"request_id\": \"" +
                kRequest + "\",\n" + "  \"type\": \"CREATE_REPOSITORY\",\n" +
                "  \"client_id\": \"client-1\",\n" + "  \"realm_id\": \"" + kRealm + "\",\n" +
                "  \"payload_sha256\": \"" + digest + "\"\n}\n");
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 07777, 0600u);

  // The same request again finds its binding and writes nothing.
  ASSERT_FALSE(store_->Bind(MakeTicket(), MakeSession()));
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  // An equal inode number shows that the file was not replaced: writing a new file and renaming it
  // over the old one would change the number even if the bytes were equal.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(names(),
            (std::set<std::string>{std::string(kOperation) + ".create_repository.json.binding"}));
}

TEST_F(FileStoreTest, AnotherRequestClientRealmOrPayloadIsRefused) {
  ASSERT_FALSE(store_->Bind(MakeTicket(), MakeSession()));
  struct Case {
    const char* name;
    // Both arguments are references, so a row can alter the ticket, the session or both without
    // the loop knowing which.
    std::function<void(v1::Ticket&, Session&)> change;
  };
  const std::vector<Case> cases = {
      {"request", [](v1::Ticket& t, Session&) { t.request_id = kOtherRequest; }},
      {"client", [](v1::Ticket&, Session& s) { s.ClientID = "client-2"; }},
      {"realm", [](v1::Ticket&, Session& s) { s.RealmID = kOtherRealm; }},
      {"payload value",
       [](v1::Ticket& t, Session&) { t.payload.text = R"({"name":"Other","realm_id":"x"})"; }},
      {"number form",
       [](v1::Ticket& t, Session&) {
         t.payload.text = R"({"name":"Docs","realm_id":"x","n":1.0})";
       }},
  };
  // Each case starts from a fresh ticket and session, so changes do not add up, and each is
  // compared with the one binding written at the top. The refusal reads the same whatever differs,
  // so the caller does not learn which part failed to match.
  for (const Case& c : cases) {
    v1::Ticket ticket = MakeTicket();
    Session session = MakeSession();
    c.change(ticket, session);
    base::Error err = store_->Bind(ticket, session);
    EXPECT_TRUE(err.is(ErrOperationBoundElsewhere)) << c.name << ": " << err.text();
    EXPECT_EQ(err.text(), "operation is bound to another authenticated request") << c.name;
  }
}

TEST_F(FileStoreTest, PayloadsThatDifferOnlyInFormBindEqual) {
  // This payload fixes the hash that the rows below are compared with. It is not in sorted order
  // itself, so matching depends on both sides being put into canonical form.
  ASSERT_FALSE(store_->Bind(
      MakeTicket(std::string(v1::kCreateRepository), R"({"name":"Docs","n":1,"tags":["a","<b>"]})"),
      MakeSession()));
  struct Case {
    const char* name;
    const char* payload;
    bool binds;
  };
  const std::vector<Case> cases = {
      {"member order", R"({"tags":["a","<b>"],"n":1,"name":"Docs"})", true},
      {"white space", "\n { \"name\" : \"Docs\" ,\t\"n\":1, \"tags\" : [ \"a\" , \"<b>\" ] }\r\n",
       true},
      {"escaped letters", R"({"n\u0061me":"\u0044ocs","n":1,"tags":["a","\u003cb\u003e"]})", true},
      {"repeated member, last kept", R"({"name":"X","name":"Docs","n":1,"tags":["a","<b>"]})",
       true},
      {"1.0 for 1", R"({"name":"Docs","n":1.0,"tags":["a","<b>"]})", false},
      {"1e0 for 1", R"({"name":"Docs","n":1e0,"tags":["a","<b>"]})", false},
      {"element order", R"({"name":"Docs","n":1,"tags":["<b>","a"]})", false},
  };
  for (const Case& c : cases) {
    base::Error err =
        store_->Bind(MakeTicket(std::string(v1::kCreateRepository), c.payload), MakeSession());
    if (c.binds) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      EXPECT_TRUE(err.is(ErrOperationBoundElsewhere)) << c.name << ": " << err.text();
    }
  }
}

TEST(CanonicalPayloadTest, Forms) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":{"d":[true,false,null],"c":"x"}})",
       R"({"a":{"c":"x","d":[true,false,null]},"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"([1.0,1e3,-0.50,0,-1E-7])", R"([1.0,1e3,-0.50,0,-1E-7])"},
      {R"("<>&")", R"("\u003c\u003e\u0026")"},
      {"\"\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\\\/\"", R"("\u0001\u001f\b\t\n\f\r\"\\/")"},
      {"\"\\u2028\\u2029\xe2\x80\xa8\"", R"("\u2028\u2029\u2028")"},
      {"\"\\u00e9\xc3\xa9\\ud83d\\ude00\"", "\"\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\""},
      // Member names sort by their decoded bytes: "B" (0x42) before "a".
      {R"({"a":1,"\u0042":2})", R"({"B":2,"a":1})"},
      {" {} \n", "{}"},
  };
  for (const Case& c : cases) {
    // The ASSERT stops at the first input that fails to parse, since reading the value of a failed
    // result would make no sense.
    base::Result<std::string> got = canonicalPayload(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }

  // One complete value followed by more text gets its own error, whether the rest is valid JSON as
  // in "1 2" or not as in the lone "x".
  for (const char* trailing : {R"({"a":1} {"b":2})", R"({"a":1}x)", "1 2"}) {
    base::Result<std::string> got = canonicalPayload(trailing);
    ASSERT_FALSE(got) << trailing;
    EXPECT_TRUE(got.error().is(ErrPayloadTrailingData)) << trailing;
    EXPECT_EQ(got.error().text(), "operation payload contains trailing data");
  }
  // Here the first value itself is missing, cut short or malformed, so the error must be a
  // different one. Empty input belongs to this group and is not taken as an empty payload.
  for (const char* broken : {"", R"({"a":)", R"({a:1})"}) {
    base::Result<std::string> got = canonicalPayload(broken);
    ASSERT_FALSE(got) << broken;
    EXPECT_FALSE(got.error().is(ErrPayloadTrailingData)) << broken;
  }
}

TEST_F(FileStoreTest, BindRefusesAPayloadThatIsNotOneValue) {
  base::Error err = store_->Bind(
      MakeTicket(std::string(v1::kCreateRepository), R"({"name":"Docs"} [])"), MakeSession());
  EXPECT_TRUE(err.is(ErrPayloadTrailingData)) << err.text();
  err = store_->Bind(MakeTicket(std::string(v1::kCreateRepository), R"({"name":)"), MakeSession());
  EXPECT_TRUE(err) << "truncated payload bound";
  // Both payloads were turned down before anything was written, so a later correct request can
  // still bind this operation.
  EXPECT_TRUE(names().empty());
}

TEST_F(FileStoreTest, OperationIDFormsAndTypesNameTheirOwnFiles) {
  v1::Ticket lower = MakeTicket();
  v1::Ticket upper = MakeTicket();
  // The same UUID in capitals. IDs are checked for form but not normalised, so each spelling leads
  // to a file of its own and thus to a separate binding.
  upper.operation_id = "6A0F4F9E-2C4B-4D7A-9F3E-1B2C3D4E5F60";
  v1::Ticket braces = MakeTicket();
  braces.operation_id = std::string("{") + kOperation + "}";
  v1::Ticket other_type = MakeTicket(std::string(v1::kStoragePreflight), R"({"content_bytes":1})");
  // All four share one request ID, and three of them one payload; they bind side by side because
  // spelling and type are both part of the file name.
  for (const v1::Ticket* t : {&lower, &upper, &braces, &other_type}) {
    ASSERT_FALSE(store_->Bind(*t, MakeSession())) << t->operation_id << " " << t->type;
  }
  EXPECT_EQ(names(), (std::set<std::string>{
                         std::string(kOperation) + ".create_repository.json.binding",
                         "6A0F4F9E-2C4B-4D7A-9F3E-1B2C3D4E5F60.create_repository.json.binding",
                         std::string("{") + kOperation + "}.create_repository.json.binding",
                         std::string(kOperation) + ".storage_preflight.json.binding",
                     }));
  // Another request under the other type's binding does not disturb this one.
  other_type.request_id = kOtherRequest;
  EXPECT_TRUE(store_->Bind(other_type, MakeSession()).is(ErrOperationBoundElsewhere));
  EXPECT_FALSE(store_->Bind(lower, MakeSession()));
}

TEST_F(FileStoreTest, RefusedOperationIDsAndTypes) {
  v1::Ticket not_uuid = MakeTicket();
  // Used as part of a file name this would climb out of the root. The UUID check runs before a
  // path is used, which is what keeps operation IDs from choosing directories.
  not_uuid.operation_id = "../../etc/passwd";
  base::Error err = store_->Bind(not_uuid, MakeSession());
  EXPECT_TRUE(err.is(ErrOperationIDNotUUID)) << err.text();
  EXPECT_EQ(err.text(), "operation ID must be UUID");
  // Load applies the same ID check, so a malformed ID is an error here and not an absent result.
  base::Result<std::optional<v1::Result>> loaded = store_->Load("nope", v1::kCreateRepository);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is(ErrOperationIDNotUUID));

  // Passport, lock release and editing policy answers are never kept here,
  // nor are types written in another case.
  for (std::string_view type :
       {v1::kArmPassportAcquisition, v1::kRequestLockRelease, v1::kSetRepositoryEditingPolicy,
        std::string_view("create_repository")}) {
    // The payload is a valid empty object and the operation ID is good, which leaves the type as
    // the one reason for refusal.
    err = store_->Bind(MakeTicket(std::string(type), "{}"), MakeSession());
    EXPECT_TRUE(err.is(ErrUnsupportedResultType)) << type << ": " << err.text();
    EXPECT_EQ(err.text(), "unsupported result ticket type");
    loaded = store_->Load(kOperation, type);
    ASSERT_FALSE(loaded) << type;
    EXPECT_TRUE(loaded.error().is(ErrUnsupportedResultType));
  }
  // A well-formed result of a type that is not kept: Save has to turn it down by type, as its
  // validation would pass.
  v1::Result passport =
      ErrorResult(std::string(v1::kArmPassportAcquisition), base::Time::FromUnix(1767225600));
  EXPECT_TRUE(store_->Save(passport).is(ErrUnsupportedResultType));
  EXPECT_TRUE(names().empty());
}

TEST_F(FileStoreTest, SaveLoadAndReplay) {
  // An absent result is a success that holds an empty optional. Callers must therefore test twice:
  // the outer value for failure, the inner one for presence.
  base::Result<std::optional<v1::Result>> loaded = store_->Load(kOperation, v1::kCreateRepository);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_FALSE(loaded->has_value());

  // The time is in seconds and nanoseconds: 120000000 ns is 0.12 s, written below as ".12Z" with
  // the trailing zeros dropped.
  const v1::Result first =
      ErrorResult(std::string(v1::kCreateRepository), base::Time::FromUnix(1767225600, 120000000));
  ASSERT_FALSE(store_->Save(first));
  EXPECT_EQ(
      ReadText(result_file()),
      std::string("{\n  \"schema\": \"torvex.control/v1\",\n") + "  \"operation_id\": \"" +
          kOperation + "\",\n  \"request_id\": \"" + kRequest + "\",\n" +
          "  \"type\": \"CREATE_REPOSITORY\",\n  \"status\": \"error\",\n" +
          "  \"completed_at\": \"2026-01-01T00:00:00.12Z\",\n  \"error\": {\n" +
          "    \"code\": \"CREATE_REPOSITORY_FORBIDDEN\",\n    \"message\": \"no\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(result_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  loaded = store_->Load(kOperation, v1::kCreateRepository);
  ASSERT_TRUE(loaded && loaded->has_value());
  // The first star opens the outer result, the second the optional inside it. Equality covers the
  // completion time too, so the fraction of a second must survive the round trip.
  EXPECT_EQ(**loaded, first);

  // The same result again is no error and writes nothing; one that differs
  // only in its completion time conflicts and leaves the first in place.
  const std::string before = ReadText(result_file());
  EXPECT_FALSE(store_->Save(first));
  base::Error err = store_->Save(
      ErrorResult(std::string(v1::kCreateRepository), base::Time::FromUnix(1767225601)));
  EXPECT_TRUE(err.is(ErrConflictingResult)) << err.text();
  EXPECT_EQ(err.text(), "conflicting result for operation");
  EXPECT_EQ(ReadText(result_file()), before);
  // No binding appears, since Save neither needs nor writes one. The refused second result left
  // nothing behind either.
  EXPECT_EQ(names(), (std::set<std::string>{std::string(kOperation) + ".create_repository.json"}));
}

TEST_F(FileStoreTest, SuccessPayloadIsStoredIndentedAndReadBack) {
  // The "<x>" brings in characters that the JSON writer may escape, so the round trip has to bring
  // them back unchanged.
  guiblob::State state{.realm_id = kRealm,
                       .version = "9f0a1b2c-3d4e-4f5a-8b6c-7d8e9f0a1b2c",
                       .data = "<x>",
                       .conflict = false};
  auto [result, err] = v1::NewSuccessResult(kOperation, kRequest, v1::kGetGuiBlob, state,
                                            base::Time::FromUnix(1767225600));
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(store_->Save(result));
  // The payload is indented to its depth in the file, four spaces before "realm_id", and not
  // embedded as one compact line.
  EXPECT_NE(ReadText(result_file("get_gui_blob")).find("  \"result\": {\n    \"realm_id\""),
            std::string::npos);
  base::Result<std::optional<v1::Result>> loaded = store_->Load(kOperation, v1::kGetGuiBlob);
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error().text());
  // Compact encodings are compared so that the indentation which the file added to the payload
  // cannot make equal results look different.
  EXPECT_EQ(base::json::EncodeCompact(**loaded), base::json::EncodeCompact(result));
  // Save has to see past layout in the same way: the stored payload is indented, and this must
  // still count as a replay and not as a conflict.
  EXPECT_FALSE(store_->Save(result));
}

TEST_F(FileStoreTest, SaveRefusesAnInvalidResult) {
  v1::Result bad =
      ErrorResult(std::string(v1::kCreateRepository), base::Time::FromUnix(1767225600));
  // A code of blanks counts as missing. The result was valid when it was built, so Save must
  // validate again and not rely on the constructor function.
  bad.error->code = " ";
  base::Error err = store_->Save(bad);
  EXPECT_EQ(err.text(), "error result requires error code and message");
  EXPECT_TRUE(names().empty());
}

TEST_F(FileStoreTest, ResultWithoutBindingIsADeadEnd) {
  ASSERT_FALSE(store_->Save(
      ErrorResult(std::string(v1::kCreateRepository), base::Time::FromUnix(1767225600))));
  // The second attempt matters: had the first refusal left a binding behind, this one would find
  // it and let the operation through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::Error err = store_->Bind(MakeTicket(), MakeSession());
    EXPECT_TRUE(err.is(ErrLegacyResultWithoutBinding)) << err.text();
    EXPECT_EQ(err.text(), "legacy operation result has no authenticated binding");
  }
  EXPECT_EQ(names(), (std::set<std::string>{std::string(kOperation) + ".create_repository.json"}));
}

TEST_F(FileStoreTest, DamagedFiles) {
  // A binding that is no JSON, or that lacks a member, binds nobody.
  for (const char* text :
       {"{not json", "", "{\"schema\":\"torvex.repository-operation-binding/v1\"}"}) {
    // Each text overwrites the last, the empty file included. An unreadable binding is treated as
    // someone else's, so damage never opens an operation to a new request.
    WriteText(result_file() + ".binding", text);
    base::Error err = store_->Bind(MakeTicket(), MakeSession());
    EXPECT_TRUE(err.is(ErrOperationBoundElsewhere)) << text << ": " << err.text();
  }
  // A binding with a member it does not know still binds (lenient reading).
  std::filesystem::remove(result_file() + ".binding");
  ASSERT_FALSE(store_->Bind(MakeTicket(), MakeSession()));
  std::string binding = ReadText(result_file() + ".binding");
  // Offset 2 is just past the opening brace and its newline, so the added line becomes the first
  // member and the document stays valid JSON.
  binding.insert(2, "  \"note\": \"added by hand\",\n");
  WriteText(result_file() + ".binding", binding);
  EXPECT_FALSE(store_->Bind(MakeTicket(), MakeSession()));

  // A damaged result fails Load and Save with the parse error.
  WriteText(result_file(), "{\"schema\":\"torvex.control/v1\"");
  base::Result<std::optional<v1::Result>> loaded = store_->Load(kOperation, v1::kCreateRepository);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "unexpected end of JSON input");
  // Save reads a result that is already there in order to compare it. A damaged one therefore
  // stops the call with the parse error, where overwriting would lose the evidence.
  base::Error err = store_->Save(
      ErrorResult(std::string(v1::kCreateRepository), base::Time::FromUnix(1767225600)));
  EXPECT_EQ(err.text(), "unexpected end of JSON input");

  // This text parses, so the failure comes from the schema check, and the message quotes the
  // schema that was found.
  WriteText(result_file(), R"({"schema":"torvex.control/v2"})");
  loaded = store_->Load(kOperation, v1::kCreateRepository);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "unsupported control schema \"torvex.control/v2\"");
}

TEST_F(FileStoreTest, ReadFailuresAreReturned) {
  // A directory at the file's path exists but cannot be read as a file, which gives a read error
  // that does not depend on permissions or on the user running the test.
  std::filesystem::create_directory(result_file() + ".binding");
  base::Error err = store_->Bind(MakeTicket(), MakeSession());
  EXPECT_TRUE(err) << "a directory read as a binding";
  // A failed read says nothing about who owns the operation, so it must stay distinct from a
  // refusal; a caller may want to try again.
  EXPECT_FALSE(err.is(ErrOperationBoundElsewhere)) << err.text();

  std::filesystem::create_directory(result_file());
  base::Result<std::optional<v1::Result>> loaded = store_->Load(kOperation, v1::kCreateRepository);
  // The read error must come through as a failure. Reported as an empty optional it would tell the
  // caller that the operation has no result yet.
  EXPECT_FALSE(loaded);
}

TEST_F(FileStoreTest, FailedWritesLeaveNoTemporaryFiles) {
  // The root vanishes under the store: every write fails, and nothing is
  // created in its place.
  std::filesystem::remove_all(store_->root());
  EXPECT_TRUE(store_->Bind(MakeTicket(), MakeSession()).is(base::ErrNotExist));
  EXPECT_TRUE(
      store_
          ->Save(ErrorResult(std::string(v1::kCreateRepository), base::Time::FromUnix(1767225600)))
          .is(base::ErrNotExist));
  EXPECT_FALSE(std::filesystem::exists(store_->root()));

  // The same store object works again once its root is back, so an earlier failure leaves no
  // lasting state in it.
  std::filesystem::create_directory(store_->root());
  ASSERT_FALSE(store_->Bind(MakeTicket(), MakeSession()));
  ASSERT_FALSE(store_->Save(
      ErrorResult(std::string(v1::kCreateRepository), base::Time::FromUnix(1767225600))));
  for (const std::string& name : names()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(FileStoreTest, PurgeExpiredMobilePairingsRemovesOnlyExpiredSuccesses) {
  // This is 2027-01-15T08:00:00Z, after the first expiry below and before the second.
  const base::Time now = base::Time::FromUnix(1'800'000'000, 0);
  struct Stored {
    std::string op;
    bool ok;
    std::string expires_at;
    // The purge needs a success whose expiry lies strictly before now. The third row is equal to
    // now and stays; the fourth is an error result, which has no expiry to pass.
    bool removed;
  } cases[] = {
      {"10000000-0000-4000-8000-000000000001", true, "2026-06-01T00:00:00Z", true},
      {"10000000-0000-4000-8000-000000000002", true, "2030-01-01T00:00:00.5Z", false},
      // Exactly at the expiry the token is still good.
      {"10000000-0000-4000-8000-000000000003", true, base::FormatRFC3339(now), false},
      {"10000000-0000-4000-8000-000000000004", false, "", false},
  };
  for (const Stored& c : cases) {
    auto [result, err] =
        c.ok ? v1::NewSuccessResult(c.op, kRequest, v1::kMobilePairing,
                                    v1::MobilePairingResult{"tok", c.expires_at}, now)
             : v1::NewErrorResult(c.op, kRequest, std::string(v1::kMobilePairing),
                                  v1::ErrorBody{.code = "INTERNAL", .message = "no", .details = {}},
                                  now);
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(store_->Save(result)) << c.op;
    // The bindings are planted by hand with no members, so the checks below show that removal
    // follows the result's file and not what its binding says.
    WriteText(file(c.op + ".mobile_pairing.json.binding"), "{}");
  }
  const std::string other = result_file();
  ASSERT_FALSE(store_->Save(ErrorResult(std::string(v1::kCreateRepository), now)));

  // The count is of results, not files: one is reported although the result and its binding both
  // go.
  base::Result<std::int64_t> removed = store_->PurgeExpiredMobilePairings(now);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 1);
  for (const Stored& c : cases) {
    const std::string path = file(c.op + ".mobile_pairing.json");
    EXPECT_EQ(std::filesystem::exists(path), !c.removed) << c.op;
    EXPECT_EQ(std::filesystem::exists(path + ".binding"), !c.removed) << c.op;
  }
  EXPECT_TRUE(std::filesystem::exists(other));
  // A second run at the same time finds nothing more to remove, so repeating the purge does no
  // harm.
  removed = store_->PurgeExpiredMobilePairings(now);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);

  // A pairing result that cannot be parsed has no known expiry, and the purge reports it as a
  // failure instead of passing over it.
  WriteText(file("10000000-0000-4000-8000-000000000009.mobile_pairing.json"), "{bad");
  EXPECT_FALSE(store_->PurgeExpiredMobilePairings(now));
}

}  // namespace
}  // namespace torvex::repoworker
