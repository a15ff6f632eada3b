/*
 * Drives Dispatcher::Serve end to end: a request is encoded into a memory file, served, and the
 * output decoded back into frames. The upload and download services are the real ones, working
 * below a temporary directory, while authority, capacity, publisher and source are fakes. State
 * stays in that directory between calls of one test, which is how a later request meets an
 * unfinished upload. The last test checks the error mapping alone, without a dispatcher.
 */
#include "internal/whaleworker/dispatcher.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "internal/whaleworker/errors.hpp"
#include "internal/whaleworker/reservations.hpp"
#include "internal/whaleworker/testing.hpp"
#include "pkg/vadir/v1/frame.hpp"
#include "pkg/vadir/v1/request.hpp"

namespace torvex::whaleworker {
namespace {

namespace fs = std::filesystem;
namespace v1 = vadir::v1;

// The fixture grants access to kRepo only; kHidden is well formed but unknown to the authority, so
// requests for it are denied.
constexpr const char* kRepo = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kHidden = "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff";
constexpr const char* kClient = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kReq = "99999999-2222-4333-8444-555555555555";

// Writing leaves the offset at the end, so it is set back to 0 for Serve to read from the start.
// An Error is true when it holds a failure, hence EXPECT_FALSE for success.
base::Fd memfd(const std::string& content) {
  base::Fd fd(::memfd_create("vadir", MFD_CLOEXEC));
  EXPECT_FALSE(base::WriteAll(fd.get(), content));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// Serve has moved the offset by writing, so it is rewound before reading. At most 1 << 24 bytes,
// 16 MiB, are asked for.
std::string readAll(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  return *base::ReadAll(fd, 1 << 24);
}

// The reply frames of one output, decoded.
std::vector<v1::Response> frames(const std::string& out) {
  // Stops at the first header that cannot be read, be it the end or stray bytes. Callers therefore
  // check the number of frames. It suits outputs made of headers alone; the bytes of a download
  // window need their own reading.
  std::vector<v1::Response> all;
  v1::BufferedReader in = v1::BufferedReader::FromBytes(out);
  for (;;) {
    base::Result<std::string> header = v1::ReadHeader(in, v1::kResultMagic);
    if (!header) break;
    v1::Response r;
    EXPECT_FALSE(base::json::Decode(*header, r));
    all.push_back(r);
  }
  return all;
}

// Holds one dispatcher with both services, the 200 bytes they transfer, and helpers to build and
// serve requests.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("dispatch-");
    // Must be set before identity() is called below, which hashes these bytes.
    data_ = testing::OffsetBytes(200);
    auto authority = std::make_shared<testing::FakeAuthority>();
    authority->access[kRepo] = "rw";
    auto ledger = std::make_shared<repoworker::FileReservationLedger>();
    ledger->Root = dir_ + "/reservations";
    ledger->Capacity = std::make_shared<testing::FakeCapacity>();
    // One locked ledger is shared by both services, so uploads and downloads are counted against
    // the same reservations.
    auto locked = std::make_shared<LockedLedger>(ledger->Root, ledger);
    auto put = std::make_shared<PutService>();
    put->Journal.Root = dir_ + "/generations";
    put->Queue.Root = dir_ + "/queues";
    put->Authority = authority;
    put->Reservations = locked;
    put->Publisher = std::make_shared<testing::FakePublisher>();
    auto source = std::make_shared<testing::FakeSource>();
    source->identity = identity('a');
    source->bytes = data_;
    auto get = std::make_shared<GetService>();
    get->Root = dir_ + "/get-cache";
    get->Authority = authority;
    get->Reservations = locked;
    get->Source = source;
    // IdleLimit is not listed and keeps its default.
    dispatcher_ = {put, get, kClient};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The prefix has 35 characters and `gen` completes the 36 of a UUID. 'a' and 'b' thus name two
  // generations of the same path with the same size and digest.
  v1::Identity identity(char gen, const char* repo = kRepo) {
    std::string g = "11111111-2222-4333-8444-55555555555";
    g.push_back(gen);
    return {repo, "big.bin", g, 200, testing::Sha256Of(data_)};
  }
  // The payload follows the frame as raw bytes with no framing of its own.
  std::string frame(const v1::Request& r, const std::string& payload = "") {
    return *v1::EncodeFrame(v1::kRequestMagic, *base::json::EncodeCompact(r)) + payload;
  }
  v1::Request request(std::string_view op, const v1::Identity& id) {
    v1::Request r;
    r.schema = std::string(v1::kSchema);
    r.request_id = kReq;
    r.operation = std::string(op);
    r.identity = id;
    return r;
  }
  // Fresh descriptors for each call keep the replies of one request apart from those of another.
  // The pair holds Serve's own error and the complete output.
  std::pair<base::Error, std::string> serve(const std::string& input) {
    base::Fd in = memfd(input);
    base::Fd out = memfd("");
    base::Error err = dispatcher_.Serve(base::Background(), in.get(), out.get());
    return {err, readAll(out.get())};
  }

  std::string dir_, data_;
  Dispatcher dispatcher_;
};

TEST_F(DispatcherTest, UnreadableRequestsGetNoFrame) {
  // The first input differs from the second in the version digit of its opening line, the second
  // carries an empty object as its request, and the third announces 300 bytes where 2 follow.
  for (const std::string& input :
       {std::string("TORVEX-VADIR/2\n2\n{}"), std::string("TORVEX-VADIR/1\n2\n{}"),
        std::string("TORVEX-VADIR/1\n300\n{}")}) {
    auto [err, out] = serve(input);
    EXPECT_TRUE(err) << input;
    EXPECT_EQ(out, "");
  }
}

TEST_F(DispatcherTest, PutWindowContinueThenOkAndCommit) {
  v1::Request w = request(v1::op::kPutWindow, identity('a'));
  // One window covers the whole file, 0 + 200 of 200 bytes, so the upload goes straight to
  // "committing". Publishing still takes the separate commit request below.
  w.payload_size = 200;
  auto [err, out] = serve(frame(w, data_));
  ASSERT_FALSE(err) << err.text();
  std::vector<v1::Response> replies = frames(out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, "continue");
  EXPECT_EQ(replies[0].result->offset, 0);
  EXPECT_EQ(replies[1].status, "ok");
  EXPECT_EQ(replies[1].result->state, "committing");
  EXPECT_EQ(replies[1].request_id, kReq);
  EXPECT_EQ(replies[1].operation, "PUT_WINDOW");

  auto [commit_err, commit_out] = serve(frame(request(v1::op::kPutCommit, identity('a'))));
  ASSERT_FALSE(commit_err);
  replies = frames(commit_out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].result->state, "published");
  EXPECT_EQ(replies[0].result->revision, 5);
}

TEST_F(DispatcherTest, FailuresBecomeCatalogueEntries) {
  v1::Request first = request(v1::op::kPutWindow, identity('a'));
  // Only 100 of 200 bytes arrive, so generation 'a' stays unfinished and keeps hold of the path.
  // The next two requests depend on that.
  first.payload_size = 100;
  ASSERT_FALSE(serve(frame(first, data_.substr(0, 100))).first);

  // Busy path: one error frame, no continue.
  v1::Request busy = request(v1::op::kPutWindow, identity('b'));
  // Generation 'b' wants the same path and becomes the first waiter, position 1. It is refused
  // before any payload is asked for.
  busy.payload_size = 100;
  auto [busy_err, busy_out] = serve(frame(busy, data_.substr(0, 100)));
  ASSERT_FALSE(busy_err);
  std::vector<v1::Response> replies = frames(busy_out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error->code, "VADIR-2001");
  EXPECT_EQ(replies[0].error->details.at("queue_position"), "1");

  // A payload that ends early: continue, then error.
  v1::Request cut = request(v1::op::kPutWindow, identity('a'));
  // Continues generation 'a' where the first window ended. 100 bytes are announced but 10 sent, so
  // the failure comes after "continue" has gone out, and two frames are expected.
  cut.offset = 100;
  cut.payload_size = 100;
  auto [cut_err, cut_out] = serve(frame(cut, data_.substr(100, 10)));
  ASSERT_FALSE(cut_err);
  replies = frames(cut_out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, "continue");
  EXPECT_EQ(replies[1].status, "error");
  EXPECT_EQ(replies[1].error->code, "VADIR-1001");
  EXPECT_EQ(replies[1].error->message, "Vadir operation failed");

  // A quote of a hidden repository answers 2002; a window writes nothing.
  v1::Request quote = request(v1::op::kGetQuote, identity('a', kHidden));
  quote.revision = 3;
  replies = frames(serve(frame(quote)).second);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].error->code, "VADIR-2002");
  v1::Request window = request(v1::op::kGetWindow, identity('a', kHidden));
  window.revision = 3;
  window.transfer_id = "22222222-2222-4333-8444-555555555555";
  window.confirmation_token = "33333333-2222-4333-8444-555555555555";
  window.payload_size = 10;
  auto [window_err, window_out] = serve(frame(window));
  // Serve hands the service's error back unchanged in identity, so the sentinel can still be
  // recognised.
  EXPECT_TRUE(window_err.is(ErrAccessDenied));
  EXPECT_EQ(window_out, "");
}

TEST_F(DispatcherTest, GetWindowSendsExactlyItsBytes) {
  v1::Request window = request(v1::op::kGetWindow, identity('a'));
  window.revision = 3;
  window.transfer_id = "22222222-2222-4333-8444-555555555555";
  window.confirmation_token = "33333333-2222-4333-8444-555555555555";
  // The last quarter of the file: 150 + 50 reaches the end at 200.
  window.offset = 150;
  window.payload_size = 50;
  auto [err, out] = serve(frame(window));
  ASSERT_FALSE(err) << err.text();
  v1::BufferedReader in = v1::BufferedReader::FromBytes(out);
  base::Result<std::string> header = v1::ReadHeader(in, v1::kResultMagic);
  ASSERT_TRUE(header);
  v1::Response r;
  ASSERT_FALSE(base::json::Decode(*header, r));
  EXPECT_EQ(r.result->payload_size, 50);
  // The size comes down to in.Buffered(), all that is left after the header. One byte too many
  // would give 51 here and fail, just as a missing one would.
  std::string rest(out.size() - (out.size() - in.Buffered()), '\0');
  EXPECT_EQ(in.TakeBuffered(rest.data(), rest.size()), 50u);
  EXPECT_EQ(rest, data_.substr(150));
}

TEST(ErrorBodyFor, Table) {
  struct Case {
    base::Error err;
    std::string code;
    std::map<std::string, std::string> details;
  };
  // Wrapped and bare errors are mixed to show that wrapping makes no difference. The last two rows
  // have no catalogue key of their own and fall back to the general code; the final one carries a
  // path in its text, which the message must not repeat.
  const Case cases[] = {
      {NewBusyError(3).wrap("claim"), "VADIR-2001", {{"queue_position", "3"}}},
      {ErrAccessDenied.wrap("x"), "VADIR-2002", {}},
      {ErrOffsetConflict, "VADIR-2003", {}},
      {ErrDigestMismatch, "VADIR-2004", {}},
      {NewInsufficientSpaceError(5, 9, repoworker::ErrReservationUnavailable), "VADIR-2005",
       {{"available_bytes", "5"}, {"required_bytes", "9"}}},
      {ErrGenerationConflict, "VADIR-1001", {}},
      {base::Error::New("secret path /srv/x"), "VADIR-1001", {}},
  };
  for (const Case& c : cases) {
    v1::ErrorBody body = ErrorBodyFor(c.err);
    EXPECT_EQ(body.code, c.code) << c.err.text();
    EXPECT_EQ(body.details, c.details) << c.err.text();
    EXPECT_EQ(body.message.find("/srv"), std::string::npos);
  }
}

}  // namespace
}  // namespace torvex::whaleworker
