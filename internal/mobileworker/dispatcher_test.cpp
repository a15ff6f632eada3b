/*
 * Drives Dispatcher::Serve end to end and checks what it leaves behind. A request frame goes in
 * from a string, the answer comes out in a file or a pipe, and the tests parse it and then look at
 * the error log, the spool's job entries and the ledger. Rights and repository paths come from a
 * fake authority, while the repository, SVNReader, Appender and ledger live in a scratch directory
 * that SetUp fills before each test. Tests change dispatcher_ or the authority first and serve
 * afterwards. A single table test calls errorAnswer directly, without a dispatcher.
 */
#include "internal/mobileworker/dispatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/svn_testing.hpp"
#include "pkg/mobile/v1/decode.hpp"
#include "pkg/mobile/v1/frame.hpp"

namespace torvex::mobileworker {
namespace {

namespace fs = std::filesystem;
namespace v1 = mobile::v1;
using testing::AddDir;
using testing::AddFile;

constexpr char kRealm[] = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
constexpr char kRepo[] = "repo-a";
constexpr char kClient[] = "client-1";
// Plays three parts: the ID of every frame requestFrame builds, the torvex:request-id property
// SetUp puts on revision 2, and the ledger key in the status test. The recovery to revision 2
// there depends on all of them being equal.
constexpr char kRequestID[] = "0b9c7a1e-2d3f-4a5b-9c8d-7e6f5a4b3c2d";

// Stands in for realm rights. Resolve knows two IDs: kRepo leads to the loaded repository, and
// "broken" passes the access check but leads to a path that was never created, so the failure
// arises later, in reading. Any other ID is refused.
class FakeAuthority : public Authority {
 public:
  std::string repo_path;
  // Length of the listing List returns; raised by the test that needs a header too large for one
  // frame.
  std::size_t repositories = 1;
  base::Result<Projection> List(const base::Context&, std::string_view) const override {
    Projection p;
    p.RealmID = kRealm;
    p.Generation = 7;
    for (std::size_t i = 0; i < repositories; ++i) {
      p.Repositories.push_back({"repo-" + std::to_string(i),
                                "Repository with a long display name number " + std::to_string(i),
                                "rw", "active", ""});
    }
    return p;
  }
  base::Result<View> Resolve(const base::Context&, std::string_view,
                             std::string_view repo_id) const override {
    // A successful View with a bad path, so that the caller sees a tool failure and not
    // ErrAccessDenied.
    if (repo_id == "broken") return View{repo_path + "-missing", 7, "rw", false};
    if (repo_id != kRepo) return base::Fail(ErrAccessDenied);
    return View{repo_path, 7, "r", false};
  }
};

// Builds the bytes a device would send. The payload is inserted as raw JSON, unchecked here, which
// lets a test send an unknown field or operation and leave the refusal to Serve.
std::string requestFrame(std::string_view op, std::string payload) {
  v1::Request request{std::string(v1::kSchema), kRequestID, std::string(op),
                      base::json::Raw(std::move(payload))};
  std::string out;
  base::Error err = v1::WriteFrame(
      [&](std::string_view b) {
        out.append(b);
        return base::Error();
      },
      v1::kRequestMagic, *v1::Encode(request));
  EXPECT_FALSE(err);
  return out;
}

// Text and read position are both held by shared pointers: copies of the returned function advance
// one common position, and the text outlives the caller's frame when Serve runs on another thread.
base::ByteSource stringSource(std::shared_ptr<std::string> text) {
  auto at = std::make_shared<std::size_t>(0);
  return [text, at](char* buf, std::size_t size) -> base::Result<std::size_t> {
    // Once the text is used up this is 0, which is how the source reports its end.
    const std::size_t n = std::min(size, text->size() - *at);
    std::memcpy(buf, text->data() + *at, n);
    *at += n;
    return n;
  };
}

struct Answer {
  v1::Response response;
  std::string payload;
};

// Splits an answer into its decoded header and all bytes behind it. The reader is buffered and may
// already hold payload bytes after ReadHeader, so the rest has to come from the same reader and
// not from `bytes`.
Answer parseAnswer(const std::string& bytes) {
  auto text = std::make_shared<std::string>(bytes);
  base::BufferedReader reader(stringSource(text));
  base::Result<std::string> header =
      v1::ReadHeader(reader, v1::kResponseMagic, v1::kMaxHeaderBytes);
  EXPECT_TRUE(header) << header.error().text();
  Answer answer;
  // An unreadable header gives a default Answer, so the caller goes on to its own checks without
  // touching a missing value.
  if (!header) return answer;
  EXPECT_FALSE(v1::decodeStrict(*header, answer.response)) << *header;
  char buf[65536];
  for (;;) {
    base::Result<std::size_t> n = reader.Read(buf, sizeof buf);
    // The only way out of the loop: the end of the input has to arrive as an error from Read,
    // since a count of 0 would just go round again.
    if (!n) break;
    answer.payload.append(buf, *n);
  }
  return answer;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE makes a write to a pipe without a reader fail with EPIPE; by default the
  // signal would end the whole test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    std::map<int, std::map<std::string, std::string>> props = {
        {2, {{"torvex:request-id", kRequestID}}}};
    // Two revisions: the first adds "empty" and a.txt, the second adds big.bin and carries the
    // request ID property. LoadRepo returns its failure as text, so an empty string means the
    // repository is ready.
    ASSERT_EQ(testing::LoadRepo(
                  dir_ / "repo",
                  testing::Dump({{AddDir("empty"), AddFile("a.txt", "alpha")},
                                 {AddFile("big.bin", big_)}},
                                props)),
              "");
    authority_->repo_path = dir_ / "repo";
    // Filled in through a non-const pointer, since appender_ and the dispatcher hold it as const
    // from then on.
    auto appender = std::make_shared<Appender>();
    appender->Authority = authority_;
    appender->Reader = reader_;
    appender->Ledger.Dir = dir_ / "ledger";
    appender->SpoolDir = dir_ / "spool";
    appender_ = appender;
    dispatcher_.Browser =
        std::make_shared<Browser>(Browser{0, authority_, reader_, nullptr});
    dispatcher_.Appender = appender_;
    dispatcher_.ClientID = kClient;
    // Accepts every reservation, so results do not depend on the free space of the machine; the
    // small file system test replaces it.
    dispatcher_.readSpace = [](const std::string&, std::int64_t) { return base::Error(); };
  }

  // Serves one request with its answer in a file.
  std::pair<base::Error, std::string> serve(const std::string& frame) {
    // The same path serves every call; O_TRUNC keeps a longer earlier answer from leaving its tail
    // behind a shorter one.
    const std::string out_path = dir_ / "out";
    base::Result<base::Fd> out = base::OpenFile(out_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(out);
    base::Error err =
        dispatcher_.Serve(base::Background(), stringSource(std::make_shared<std::string>(frame)),
                          out->get());
    return {err, testing::ReadText(out_path)};
  }

  // Expects a completed exchange, not a successful operation: a failure answered with an error
  // frame also makes Serve return no error. Callers therefore still check response.status or
  // response.error.
  Answer ok(std::string_view op, std::string payload) {
    auto [err, bytes] = serve(requestFrame(op, std::move(payload)));
    EXPECT_FALSE(err) << err.text();
    return parseAnswer(bytes);
  }

  std::string errorLog() { return testing::ReadText(dir_ / "ledger/errors.log"); }

  // Names the jobs still in the read spool. The maintenance lock file is no job and is left out,
  // and a pool that was never created counts as empty.
  std::vector<std::string> poolJobs() {
    std::vector<std::string> jobs;
    const std::string pool = dir_ / "spool/torvex-mobile-reads-v1";
    if (!fs::exists(pool)) return jobs;
    for (const auto& e : fs::directory_iterator(pool)) {
      if (e.path().filename() != ".maintenance.lock") jobs.push_back(e.path().filename());
    }
    return jobs;
  }

  testing::MemScratch dir_;
  // 3 MiB, far more than a pipe buffers by default, so a download nobody reads is certain to block
  // before its end.
  std::string big_ = std::string(3 << 20, 'b');
  std::shared_ptr<FakeAuthority> authority_ = std::make_shared<FakeAuthority>();
  std::shared_ptr<SVNReader> reader_ = std::make_shared<SVNReader>();
  std::shared_ptr<const Appender> appender_;
  Dispatcher dispatcher_;
};

TEST(ErrorAnswer, Table) {
  struct Case {
    base::Error err;
    std::string_view op, code, message;
  };
  // The operation is part of the key: running out of space answers a download with "could not be
  // prepared" and an upload with "retained for retry". Wrapped errors must match like bare ones,
  // and in the joined row ErrNotDirectory wins over ErrAccessDenied although it comes second. The
  // last row is the fallback, where the error's own text is kept out of the answer.
  const std::vector<Case> cases = {
      {ErrDrawersUnavailable, v1::kListDrawers, "op.unsupported", "operation not supported"},
      {errTreePayloadCorrupt, v1::kUploadTree, "tree.payload_corrupt",
       "zip sha256 or size does not match the header"},
      {errTreeIncomplete, v1::kUploadTree, "tree.incomplete",
       "zip file count does not match the header"},
      {errNotTreePack, v1::kUploadTree, "tree.not_pack", "archive is not a Torvex tree pack"},
      {ErrNotDirectory.wrap("list"), v1::kListDirectory, "path.not_directory",
       "path is not a directory"},
      {ErrDirectoryTooLarge, v1::kListDirectory, "manifest.too_large",
       "directory listing exceeds limit"},
      {ErrAutomaticShared, v1::kUploadObject, "automatic.shared_repository",
       "automatic upload refused: another realm may also write to this repository"},
      {ErrAccessDenied.wrap("resolve"), v1::kReadObject, "access.denied", "operation failed"},
      {base::Error::Join({ErrAccessDenied, ErrNotDirectory}), v1::kListDirectory,
       "path.not_directory", "path is not a directory"},
      {errOperationUncertain, v1::kUploadObject, "operation.uncertain",
       "operation commit is not yet confirmed"},
      {errUploadLimit, v1::kUploadTree, "tree.limit", "upload exceeds file count or size limit"},
      {ErrReadStorage, v1::kReadObject, "storage.unavailable",
       "server storage is unavailable; download could not be prepared"},
      {ErrReadLimit, v1::kReadObject, "download.limit", "download exceeds the server size limit"},
      {base::SystemError("write", ENOSPC), v1::kReadObject, "storage.full",
       "server storage is full; download could not be prepared"},
      {ErrStorageFull, v1::kUploadObject, "storage.full",
       "server storage is full; upload retained for retry"},
      {base::Error::New("svnlook: broken"), v1::kReadObject, "worker.failed", "operation failed"},
  };
  for (const Case& c : cases) {
    const ErrorAnswer a = errorAnswer(c.err, c.op);
    EXPECT_EQ(a.code, c.code) << c.err.text();
    EXPECT_EQ(a.message, c.message) << c.err.text();
  }
}

// The header carries "entries":null and the entries themselves follow as payload. An empty
// directory still sends "[]", so a device can tell it from a missing payload.
TEST_F(DispatcherTest, ListDirectoryPayloadFollowsTheHeader) {
  Answer root = ok(v1::kListDirectory, R"({"repo_id":"repo-a","path":""})");
  ASSERT_EQ(root.response.status, "ok");
  EXPECT_NE(root.response.result.text.find(R"("entries":null)"), std::string::npos)
      << root.response.result.text;
  EXPECT_NE(root.payload.find(R"("path":"a.txt")"), std::string::npos) << root.payload;
  Answer empty = ok(v1::kListDirectory, R"({"repo_id":"repo-a","path":"empty"})");
  EXPECT_EQ(empty.payload, "[]");
  Answer file = ok(v1::kListDirectory, R"({"repo_id":"repo-a","path":"a.txt"})");
  ASSERT_TRUE(file.response.error);
  EXPECT_EQ(file.response.error->code, "path.not_directory");
}

TEST_F(DispatcherTest, HeaderPastOneMebibyteIsAnsweredTooLarge) {
  // The first two strings of these entries alone take 1,137,780 bytes (20,000 times 48 fixed
  // characters plus 88,890 digits in each of the two), more than the 1,048,576 of a mebibyte. The
  // listing cannot be sent, yet the refusal must still arrive as a normal error frame.
  authority_->repositories = 20000;
  Answer a = ok(v1::kListRepositories, "{}");
  ASSERT_TRUE(a.response.error);
  EXPECT_EQ(a.response.error->code, "manifest.too_large");
  EXPECT_EQ(a.response.error->message, "repository listing does not fit in one mobile frame");
}

// A refusal is an expected outcome and leaves the log empty; a tool failure tells the device only
// "operation failed", so its cause has to be found in the log under the request ID.
TEST_F(DispatcherTest, AccessRefusalIsNotLoggedAndToolFailureIs) {
  Answer denied = ok(v1::kReadObject, R"({"repo_id":"other","path":"a.txt"})");
  ASSERT_TRUE(denied.response.error);
  EXPECT_EQ(denied.response.error->code, "access.denied");
  EXPECT_EQ(denied.response.error->message, "operation failed");
  EXPECT_EQ(errorLog(), "");

  Answer failed = ok(v1::kReadObject, R"({"repo_id":"broken","path":"a.txt"})");
  ASSERT_TRUE(failed.response.error);
  EXPECT_EQ(failed.response.error->code, "worker.failed");
  const std::string log = errorLog();
  // One failure gives one line, even if the tool's message had line breaks, because the log turns
  // those into blanks.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(std::string("request_id=") + kRequestID), std::string::npos) << log;
  EXPECT_NE(log.find("client_id=client-1\top=READ_OBJECT\tcause="), std::string::npos) << log;
  EXPECT_TRUE(poolJobs().empty());
}

// Both operations decode as valid requests but have nothing behind them here: the fixture leaves
// Joiner null and gives Browser a null last member. They are answered, unlike an unknown operation
// name, which gets no response.
TEST_F(DispatcherTest, UnsupportedOperations) {
  for (auto [op, payload] : std::vector<std::pair<std::string_view, std::string>>{
           {v1::kRequestDesktopJoin, R"({"email":"a@example.com"})"},
           {v1::kListDrawers, "{}"}}) {
    Answer a = ok(op, payload);
    ASSERT_TRUE(a.response.error) << op;
    EXPECT_EQ(a.response.error->code, "op.unsupported");
    EXPECT_EQ(a.response.error->message, "operation not supported");
  }
}

TEST_F(DispatcherTest, UnreadableRequestsGetNoResponse) {
  // An unknown operation, an unknown payload field and a foreign magic line. In each case Serve
  // reports an error and must leave the output empty, not write part of a frame.
  const std::vector<std::string> frames = {
      requestFrame("DELETE_EVERYTHING", "{}"),
      requestFrame(v1::kListDirectory, R"({"repo_id":"repo-a","path":"","bogus":1})"),
      "TORVEX-MOBILE/9\n2\n{}",
  };
  for (const std::string& frame : frames) {
    auto [err, bytes] = serve(frame);
    EXPECT_TRUE(err) << frame;
    EXPECT_EQ(bytes, "") << frame;
  }
}

TEST_F(DispatcherTest, HeldGateRefusesGatedOperationsOnly) {
  int admitted = 0;
  // Never runs the operation it is given, so the answer can only stem from the refusal, and the
  // counter shows which requests asked for admission.
  dispatcher_.WithWrites = [&](const base::Context&, const std::function<base::Error()>&) {
    ++admitted;
    return base::Wrapf(ErrStorageFull, "write gate: {}");
  };
  for (auto [op, payload] : std::vector<std::pair<std::string_view, std::string>>{
           {v1::kReadObject, R"({"repo_id":"repo-a","path":"a.txt"})"},
           {v1::kGetOperationStatus, std::string(R"({"target_request_id":")") + kRequestID + "\"}"}}) {
    Answer a = ok(op, payload);
    ASSERT_TRUE(a.response.error) << op;
    EXPECT_EQ(a.response.error->code, "storage.full");
    // Same code as a full disk but a different message, because here the gate refused before any
    // work began.
    EXPECT_EQ(a.response.error->message, "storage temporarily unavailable");
  }
  EXPECT_EQ(admitted, 2);
  EXPECT_EQ(ok(v1::kListRepositories, "{}").response.status, "ok");
  EXPECT_EQ(ok(v1::kListDirectory, R"({"repo_id":"repo-a","path":""})").response.status, "ok");
  // Still 2: neither listing went through the gate, so browsing keeps working while it is held.
  EXPECT_EQ(admitted, 2);

  // A gate error other than a storage refusal is not turned into an answer. Serve hands back that
  // very error and writes nothing, leaving the reaction to its caller.
  const base::Error stop = base::Error::New("installation stop");
  dispatcher_.WithWrites = [&](const base::Context&, const std::function<base::Error()>&) {
    return stop;
  };
  auto [err, bytes] = serve(requestFrame(v1::kReadObject, R"({"repo_id":"repo-a","path":"a.txt"})"));
  EXPECT_EQ(err, stop);
  EXPECT_EQ(bytes, "");
}

TEST_F(DispatcherTest, ReadObjectIsByteIdenticalAndReleasesItsJob) {
  Answer a = ok(v1::kReadObject, R"({"repo_id":"repo-a","path":"big.bin"})");
  ASSERT_EQ(a.response.status, "ok") << a.response.result.text;
  EXPECT_EQ(a.payload.size(), big_.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MiB each.
  EXPECT_TRUE(a.payload == big_);
  EXPECT_NE(a.response.result.text.find(base::Sha256Hex(big_)), std::string::npos);
  EXPECT_TRUE(poolJobs().empty());
}

// A device that stops reading must not keep the write gate: the copy ends
// once no byte moved for the limit, the shared lock goes with it.
TEST_F(DispatcherTest, StalledDeviceEndsTheCopyAndFreesTheGate) {
  const std::string lock = dir_ / "writer.lock";
  dispatcher_.DownloadStallLimit = std::chrono::milliseconds(300);
  // Holds a shared lock for as long as the operation runs; `fd` closes when the lambda returns,
  // and the lock goes with it. A copy that never ended would therefore keep it.
  dispatcher_.WithWrites = [&](const base::Context&, const std::function<base::Error()>& op) {
    base::Result<base::Fd> fd = base::OpenFile(lock, O_RDWR | O_CREAT, 0600);
    if (!fd) return fd.error();
    ::flock(fd->get(), LOCK_SH);
    return op();
  };
  // The read end stays open and unread. Closing it would give EPIPE at once and the stall limit
  // would not be reached.
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  auto frame = std::make_shared<std::string>(
      requestFrame(v1::kReadObject, R"({"repo_id":"repo-a","path":"big.bin"})"));
  auto served = std::async(std::launch::async, [&] {
    return dispatcher_.Serve(base::Background(), stringSource(frame), pipe->write.get());
  });
  // Only an upper bound for a hung Serve; with the limit at 300 ms it should end far sooner.
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "Serve did not end within 20 s";
  EXPECT_EQ(served.get(), errDownloadStalled);
  // With -n flock fails at once if anyone still holds the lock, so exit code 0 proves that the
  // shared lock was released.
  testing::Run r = testing::Tool("flock", {"-n", "-x", lock, "true"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(poolJobs().empty());
}

// With a budget for one file, a device that stops reading holds its job
// until its copy ends; meanwhile a second download cannot be prepared.
TEST_F(DispatcherTest, PoolBudgetHeldByAStalledDevice) {
  // Exactly the size of big.bin: one job fits, and a second one exceeds the budget while the first
  // exists.
  dispatcher_.MaxReadSpoolBytes = static_cast<std::int64_t>(big_.size());
  // Long enough for the second request to be served while the first is still stalled, short enough
  // for the test to wait for its end.
  dispatcher_.DownloadStallLimit = std::chrono::seconds(2);
  const std::string read_big = R"({"repo_id":"repo-a","path":"big.bin"})";
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  auto frame = std::make_shared<std::string>(requestFrame(v1::kReadObject, read_big));
  auto first = std::async(std::launch::async, [&] {
    return dispatcher_.Serve(base::Background(), stringSource(frame), pipe->write.get());
  });
  // The first holds its job once its header is out.
  pollfd p{pipe->read.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no header within 10 s";
  ASSERT_EQ(poolJobs().size(), 1u);

  // Runs on this thread against the same spool. It is refused rather than queued, and the log
  // names the budget as the cause, which the device does not learn.
  Answer second = ok(v1::kReadObject, read_big);
  ASSERT_TRUE(second.response.error);
  EXPECT_EQ(second.response.error->code, "storage.unavailable");
  EXPECT_NE(errorLog().find("mobile read spool budget exhausted"), std::string::npos);

  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the stalled copy did not end within 20 s";
  EXPECT_EQ(first.get(), errDownloadStalled);
  // The same request now succeeds, which shows that the stalled copy gave back its share of the
  // budget.
  Answer third = ok(v1::kReadObject, read_big);
  EXPECT_EQ(third.response.status, "ok");
  EXPECT_EQ(third.payload.size(), big_.size());
}

// The spool on a small file system: a file beyond its free space less the
// 16 MiB reserve cannot be prepared; one that fills it while being copied
// in is answered "storage.full", logged, and leaves no job.
TEST_F(DispatcherTest, SpoolOnASmallFileSystem) {
  // Of 18 MiB at most 2 remain beyond the 16 MiB reserve, too few for the 3 MiB file, so the
  // default space check refuses it before copying.
  testing::MemScratch small("size=18m");
  if (!small.mounted()) GTEST_SKIP() << "needs a tmpfs of its own";
  // A copy, because appender_ points to a const object. Only the spool moves to the small file
  // system; the ledger and its error log stay in dir_ and can be written when the spool is full.
  auto appender = std::make_shared<Appender>(*appender_);
  appender->SpoolDir = small.path();
  dispatcher_.Appender = appender;
  const std::string read_big = R"({"repo_id":"repo-a","path":"big.bin"})";

  dispatcher_.readSpace = nullptr;  // the default: 16 MiB stay free
  Answer refused = ok(v1::kReadObject, read_big);
  ASSERT_TRUE(refused.response.error);
  EXPECT_EQ(refused.response.error->code, "storage.unavailable");

  // Leave 1 MiB, and let the reservation pass.
  testing::WriteText(small / "fill", std::string(17 << 20, 'f'), 0600);
  // With the check bypassed, the copy of 3 MiB starts with about 1 MiB free and runs out of space
  // midway, which is the path that must clean up after itself.
  dispatcher_.readSpace = [](const std::string&, std::int64_t) { return base::Error(); };
  const std::string log_before = errorLog();
  // The refusal above may have been logged too, so the lines are compared with this count and not
  // with zero.
  const std::size_t lines_before = std::count(log_before.begin(), log_before.end(), '\n');
  Answer full = ok(v1::kReadObject, read_big);
  ASSERT_TRUE(full.response.error);
  EXPECT_EQ(full.response.error->code, "storage.full");
  EXPECT_EQ(full.response.error->message, "server storage is full; download could not be prepared");
  const std::string log = errorLog();
  EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), lines_before + 1);
  const std::string pool = small / "torvex-mobile-reads-v1";
  std::size_t jobs = 0;
  for (const auto& e : fs::directory_iterator(pool)) jobs += e.path().filename() != ".maintenance.lock";
  EXPECT_EQ(jobs, 0u);
}

TEST_F(DispatcherTest, DeviceGoneMidDownloadIsAnErrorAndReleasesTheJob) {
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  auto frame = std::make_shared<std::string>(
      requestFrame(v1::kReadObject, R"({"repo_id":"repo-a","path":"big.bin"})"));
  // Takes at most 4096 bytes and closes the read end. The rest of the file cannot fit into the
  // pipe, so Serve is bound to meet the closed end while writing.
  std::thread reader([&] {
    char buf[4096];
    (void)::read(pipe->read.get(), buf, sizeof buf);
    (void)pipe->read.close();
  });
  base::Error err = dispatcher_.Serve(base::Background(), stringSource(frame), pipe->write.get());
  reader.join();
  EXPECT_EQ(base::ErrnoOf(err), EPIPE) << err.text();
  EXPECT_TRUE(poolJobs().empty());
}

// Takes one ledger record through the states a device may ask about. No record, another client's
// record and a repository that no longer resolves all give the same UNKNOWN, so the answer does
// not reveal which it was.
TEST_F(DispatcherTest, OperationStatusOnRealLedgerRecords) {
  const std::string target_payload =
      std::string(R"({"target_request_id":")") + kRequestID + "\"}";
  auto state = [&](std::string_view) {
    Answer a = ok(v1::kGetOperationStatus, target_payload);
    EXPECT_EQ(a.response.status, "ok");
    return a.response.result.text;
  };
  EXPECT_EQ(state("none"), R"({"state":"UNKNOWN"})");

  Record record;
  record.request_id = kRequestID;
  record.client_id = "client-2";
  record.repo_id = kRepo;
  record.path = "a.txt";
  record.payload_hash = std::string(64, 'a');
  record.state = std::string(kStateCommitting);
  ASSERT_FALSE(appender_->Ledger.Put(record));
  EXPECT_EQ(state("other client"), R"({"state":"UNKNOWN"})");

  record.client_id = kClient;
  record.repo_id = "gone";
  ASSERT_FALSE(appender_->Ledger.Put(record));
  EXPECT_EQ(state("unresolvable"), R"({"state":"UNKNOWN"})");

  record.repo_id = kRepo;
  ASSERT_FALSE(appender_->Ledger.Put(record));
  {
    // Held to the end of this block. While the lock is taken the operation may still be running,
    // so the status stays COMMITTING and no recovery is tried.
    base::Result<base::Fd> held = appender_->Ledger.lockOperation(kRequestID);
    ASSERT_TRUE(held);
    // The lock is taken by another open file, as flock(1) would.
    EXPECT_EQ(state("locked"), R"({"state":"COMMITTING"})");
  }
  // With the lock free, the commit is found by its request ID on revision 2, and the checks below
  // show that the result was also written back to the ledger.
  EXPECT_EQ(state("recovered"), R"({"state":"COMMITTED","revision":2})");
  auto stored = appender_->Ledger.Lookup(kRequestID);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->state, kStateCommitted);
  EXPECT_EQ((*stored)->revision, 2);
}

}  // namespace
}  // namespace torvex::mobileworker
