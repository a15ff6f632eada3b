/*
 * Drives the dispatcher with string streams through a real worker, a fixed session and, where
 * wanted, an admission that refuses. ViewResolver is tested apart from it, against view files
 * written into a temporary directory. Each Serve starts with an empty output, so the tests can
 * tell that a failed ticket wrote nothing.
 */
#include "pkg/repoworker/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.hpp"

namespace torvex::repoworker {
namespace {

namespace v1 = control::v1;
namespace fs = std::filesystem;

constexpr const char* kClient = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Puts type and payload in as they are, without escaping, so payload must be JSON text itself.
std::string Ticket(const std::string& type, const std::string& payload) {
  return std::string(
             "{\"schema\":\"torvex.control/v1\",\"operation_id\":"
             "\"99999999-2222-4333-8444-555555555555\",\"request_id\":"
             "\"88888888-2222-4333-8444-555555555555\",\"type\":\"") +
         type + "\",\"client_id\":\"" + kClient +
         "\",\"created_at\":\"2026-01-01T00:00:00Z\",\"payload\":" + payload + "}";
}

// A valid view of `client` with the role members given.
std::string View(const std::string& client, const std::string& role) {
  // The role string goes in as raw members, which lets a test add a capabilities object beside
  // client_role.
  return R"({"schema":"torvex.client-view/v2","server_display_name":"Files","client_id":")" +
         client + R"(","realm_id":")" + kRealm +
         R"(","generation":1,"generated_at":"2026-01-01T00:00:00Z",)" + role +
         R"(,"repositories":[],"active_operations":[]})";
}

// Ignores the id asked for and needs no files, which keeps the size and parse tests free of views.
struct FixedResolver final : SessionResolver {
  base::Result<Session> Resolve(std::string_view) const override {
    Session s;
    s.ClientID = kClient;
    s.RealmID = kRealm;
    s.CanCreateRepositories = true;
    return s;
  }
};

struct Refuse final : SessionAdmission {
  base::Error Admit(const Session&, const v1::Ticket&) const override {
    return base::Error::New("refused");
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("dispatcher-test-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    auto worker = std::make_shared<Worker>();
    worker->GUIBlobs = std::make_shared<GUIBlobStore>(GUIBlobStore{dir_ + "/gui-blobs"});
    dispatcher_.worker = worker;
    dispatcher_.Resolver = std::make_shared<FixedResolver>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Error Serve(const std::string& input) {
    std::istringstream in(input);
    // Without this the result of an earlier call would still be there and hide whether the present
    // one wrote.
    out_.str("");
    return dispatcher_.Serve(base::Background(), kClient, in, out_);
  }

  void WriteView(const std::string& client, const std::string& body) {
    fs::create_directories(dir_ + "/wc/clients/" + client);
    std::ofstream(dir_ + "/wc/clients/" + client + "/view.json") << body;
  }

  std::string dir_;
  Dispatcher dispatcher_;
  std::ostringstream out_;
};

TEST_F(DispatcherTest, SizeLimitsCountTheWholeInput) {
  std::string gui = Ticket("GET_GUI_BLOB", "{}");
  // Padding after the JSON fills the input to 65536 bytes, the limit of this type; one more blank
  // is refused although the ticket is unchanged.
  std::string at_limit = gui + std::string(65536 - gui.size(), '\n');
  ASSERT_FALSE(Serve(at_limit)) << out_.str();
  EXPECT_EQ(out_.str().find("\"status\":\"ok\""), out_.str().find("\"status\""));
  EXPECT_EQ(out_.str().back(), '\n');

  EXPECT_TRUE(Serve(at_limit + " ").is(v1::ErrTicketTooLarge));
  EXPECT_EQ(out_.str(), "");
  // The public share limit applies to its own types only; past 2 MiB every
  // input is too large.
  std::string share = Ticket("CREATE_PUBLIC_SHARE", "{}");
  // At exactly 2097152 bytes the size is accepted. Only the size error is ruled out, as the empty
  // payload may be refused for other reasons.
  base::Error big = Serve(share + std::string(2 * 1024 * 1024 - share.size(), ' '));
  EXPECT_FALSE(big.is(v1::ErrTicketTooLarge)) << big.text();
  // One byte more reaches the read limit and is refused before the type is decoded.
  EXPECT_TRUE(Serve(share + std::string(2 * 1024 * 1024 + 1 - share.size(), ' '))
                  .is(v1::ErrTicketTooLarge));
}

TEST_F(DispatcherTest, ParseFailuresAreNamedAndWriteNothing) {
  // The envelope step fails on a value that is not an object; the next input passes it, as a
  // missing type is allowed there, and fails in the full parse.
  EXPECT_EQ(Serve("[1]").text().rfind("parse control envelope: ", 0), 0u);
  EXPECT_EQ(Serve("{\"schema\":\"torvex.control/v1\"}").text().rfind("parse control ticket: ", 0),
            0u);
  EXPECT_EQ(out_.str(), "");
  dispatcher_.Admission = std::make_shared<Refuse>();
  EXPECT_EQ(Serve(Ticket("GET_GUI_BLOB", "{}")).text(), "refused");
  EXPECT_EQ(out_.str(), "");
  dispatcher_.worker = nullptr;
  // The empty input is not parsed: the missing worker is noticed first.
  EXPECT_TRUE(Serve("").is(ErrDispatcherIncomplete));
}

TEST_F(DispatcherTest, ViewResolverBuildsTheSessionFromTheView) {
  struct Case {
    const char* name;
    std::string role_and_caps;
    bool can_create;
  };
  ViewResolver resolver(dir_ + "/wc");
  // Creating is allowed by default, and either an explicit false or the read-only role takes it
  // away.
  for (const Case& c : {
           Case{"no capabilities", R"("client_role":"normal")", true},
           Case{"capabilities deny",
                R"("client_role":"normal","capabilities":{"can_create_repositories":false})",
                false},
           Case{"read-only", R"("client_role":"ro")", false},
       }) {
    WriteView(kClient, View(kClient, c.role_and_caps));
    base::Result<Session> s = resolver.Resolve(kClient);
    ASSERT_TRUE(s) << c.name << ": " << s.error().text();
    EXPECT_EQ(s->RealmID, kRealm);
    EXPECT_EQ(s->CanCreateRepositories, c.can_create) << c.name;
  }
  const std::string copied = "11111111-2222-4333-8444-000000000000";
  WriteView(copied, View(kClient, R"("client_role":"normal")"));
  EXPECT_TRUE(resolver.Resolve(copied).error().is(ErrClientViewIdentityMismatch));
  // No view was written for this id, and the loader's own error comes through.
  EXPECT_TRUE(
      resolver.Resolve("11111111-2222-4333-8444-999999999999").error().is(base::ErrNotExist));
  EXPECT_TRUE(ViewResolver("relative").Resolve(kClient).error().is(ErrServiceWCNotAbsolute));
}

}  // namespace
}  // namespace torvex::repoworker
