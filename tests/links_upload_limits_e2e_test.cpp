// Uploads through Debian's nginx and the built torvex-links against the
// limits of the intake quarantine: the budget's 503 answers, writes held by
// the authority and by the capacity cutover's barrier, and receivers that
// died mid-copy. Slow uploads are written by hand on a socket so that a
// test decides when their bytes arrive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_testing.hpp"
#include "base/command.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "base/uuid.hpp"
#include "public-shares/intake/store.hpp"
#include "tests/harness/links_harness.hpp"
#include "tests/harness/upload_channel_fixture.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::PublishUploadChannel;
using e2e::UploadChannel;

constexpr const char* kBusyText =
    "Kanał chwilowo nie przyjmuje kolejnych plików. Spróbuj ponownie później.\n";
constexpr const char* kBoundary = "torvexBoundary42";
constexpr std::int64_t kMaxBytes = 1 << 20;

// A bounded wait for `done`, polling every 20 ms.
bool Within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Reply {
  int status = 0;  // 0: none
  std::string head;
  std::string body;
  [[nodiscard]] std::string header(const std::string& name) const {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    std::size_t from = at + 3 + name.size();
    while (from < head.size() && head[from] == ' ') ++from;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// One file POST on a plain socket: the head and the first `first` bytes
// of the file's `size` at once, the rest when told. The program reads the
// body in blocks of 64 KiB, so a receive under way needs more than that.
constexpr std::size_t kSlow = 300000;
constexpr std::size_t kSlowFirst = 100000;

class SlowUpload {
 public:
  SlowUpload(int port, const std::string& path, std::size_t size, std::size_t first,
             const std::string& name = "a.bin")
      : size_(size), sent_(0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string part_head = std::string("--") + kBoundary +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                  name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    tail_ = std::string("\r\n--") + kBoundary + "--\r\n";
    const std::size_t length = part_head.size() + size + tail_.size();
    // HTTP/1.0: the answer comes unchunked, ended by the close.
    const std::string head = "POST " + path + " HTTP/1.0\r\nHost: share.example\r\n" +
                             "Content-Type: multipart/form-data; boundary=" + kBoundary +
                             "\r\nAccept: application/json\r\n" +
                             "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    connected_ = connected_ && send(head + part_head) && Data(first);
  }
  ~SlowUpload() { Abandon(); }
  SlowUpload(const SlowUpload&) = delete;
  SlowUpload& operator=(const SlowUpload&) = delete;

  [[nodiscard]] bool ok() const { return connected_; }

  // `n` more bytes of the file.
  bool Data(std::size_t n) {
    n = std::min(n, size_ - sent_);
    sent_ += n;
    return send(std::string(n, 'u'));
  }
  // The closing delimiter after the file's bytes.
  bool End() { return send(tail_); }
  // The rest of the body, then the answer (20 s at most).
  Reply Finish() {
    if (!Data(size_) || !End()) connected_ = false;
    return Answer();
  }
  // Whatever answer comes before the body is complete (20 s at most).
  Reply Answer() {
    Reply r;
    std::string in;
    char buf[8192];
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (fd_ >= 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos || in.compare(0, 9, "HTTP/1.1 ") != 0) return r;
    r.status = std::atoi(in.c_str() + 9);
    r.head = in.substr(0, end);
    r.body = in.substr(end + 4);
    return r;
  }
  void Abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::size_t size_;
  std::size_t sent_;
  std::string tail_;
};

class UploadLimitsTest : public ::testing::Test {
 protected:
  void TearDown() override { links_.reset(); }

  void Start(std::int64_t per_channel, std::int64_t quarantine) {
    e2e::LinksSettings settings;
    settings.intake = true;
    settings.max_upload_size = kMaxBytes;
    settings.max_uploads_per_channel = per_channel;
    settings.max_quarantine_size = quarantine;
    base::Result<std::unique_ptr<e2e::LinksHarness>> h =
        e2e::LinksHarness::Start(TORVEX_LINKS_PATH, TORVEX_LINKS_STANDIN, settings);
    ASSERT_TRUE(h) << h.error().text();
    links_ = std::move(*h);
    PublishUploadChannel(links_->authority(), UploadChannel());
  }
  std::string root() const { return links_->intake_root(); }
  static std::string path() { return e2e::kUploadPath; }
  // The upload directories in the quarantine.
  std::vector<std::string> Uploads() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root(), ec)) {
      if (e.is_directory() && base::IsCanonicalUuid(e.path().filename().string())) {
        out.push_back(e.path().filename());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The upload whose partial payload has arrived, within 10 s.
  std::string Receiving() const {
    std::string found;
    Within(10s, [&] {
      for (const std::string& id : Uploads()) {
        std::error_code ec;
        if (fs::file_size(root() + "/" + id + "/.payload.tmp", ec) > 0 && !ec) found = id;
      }
      return !found.empty();
    });
    return found;
  }
  // A whole small file POSTed with curl.
  e2e::CurlReply Post(const std::string& data) {
    const std::string file = links_->dir() + "/post-" + std::to_string(++posts_) + ".bin";
    base::testing::WriteText(file, data, 0644);
    return e2e::Curl(links_->URL(path()),
                     {"-H", "Accept: application/json", "-F", "file=@" + file + ";filename=f.bin"});
  }
  void ExpectBusy(const e2e::CurlReply& r, const std::string& what) {
    EXPECT_EQ(r.status, 503) << what << ": " << r.body << r.err;
    EXPECT_EQ(r.header("retry-after"), "3600") << what;
    EXPECT_EQ(r.header("cache-control"), "no-store") << what;
    EXPECT_EQ(r.body, kBusyText) << what;
  }

  std::unique_ptr<e2e::LinksHarness> links_;
  int posts_ = 0;
};

TEST_F(UploadLimitsTest, ChannelLimitCountsReceivingReadyAndProcessing) {
  Start(2, 0);
  ASSERT_EQ(Post("first").status, 202);
  ASSERT_EQ(Uploads().size(), 1u);
  const std::string ready = Uploads()[0];
  SlowUpload slow(links_->port(), path(), kSlow, kSlowFirst);
  ASSERT_TRUE(slow.ok());
  const std::string receiving = Receiving();
  ASSERT_FALSE(receiving.empty()) << links_->Log("links.log");
  // Ready and receiving.
  ExpectBusy(Post("third"), "ready and receiving");
  Reply done = slow.Finish();
  ASSERT_EQ(done.status, 202) << done.body;
  // Processing and ready.
  publicshares::intake::Store reaper;
  reaper.Root = root();
  base::Result<publicshares::intake::ClaimLease> claim = reaper.Claim(ready);
  ASSERT_TRUE(claim) << claim.error().text();
  ExpectBusy(Post("third"), "processing and ready");
  // One removed: the next is accepted.
  ASSERT_FALSE(reaper.Remove(ready));
  EXPECT_EQ(Post("third").status, 202);
}

TEST_F(UploadLimitsTest, ReceivingUploadCountsWithItsWholeReservation) {
  Start(0, kMaxBytes);
  SlowUpload small(links_->port(), path(), kSlow, kSlowFirst);
  ASSERT_TRUE(small.ok());
  ASSERT_FALSE(Receiving().empty()) << links_->Log("links.log");
  ExpectBusy(Post("second"), "quarantine full");
  ASSERT_EQ(small.Finish().status, 202);
  // The upload now counts with its own bytes, which leave less than the
  // limit free.
  ExpectBusy(Post("second"), "less than the limit free");
  ASSERT_EQ(Uploads().size(), 1u);
}

TEST_F(UploadLimitsTest, StrayFileAndBarrierOfWrongMode) {
  Start(5, 0);
  ASSERT_EQ(Post("first").status, 202);
  base::testing::WriteText(root() + "/readme.txt", "hello", 0644);
  ExpectBusy(Post("second"), "readme.txt");
  fs::remove(root() + "/readme.txt");
  ASSERT_EQ(Post("second").status, 202);
  const std::string barrier = root() + "/.capacity-receivers.lock";
  ASSERT_TRUE(fs::exists(barrier));
  ASSERT_EQ(::chmod(barrier.c_str(), 0640), 0);
  ExpectBusy(Post("third"), "barrier 0640");
  EXPECT_EQ(Uploads().size(), 2u);
}

TEST_F(UploadLimitsTest, StrayFileIsIgnoredWithoutLimits) {
  Start(0, 0);
  base::testing::WriteText(root() + "/readme.txt", "hello", 0644);
  EXPECT_EQ(Post("first").status, 202);
}

TEST_F(UploadLimitsTest, WritesHeldWhileCopyingEndWithBusyAndNoDirectory) {
  Start(0, 0);
  SlowUpload slow(links_->port(), path(), kSlow, kSlowFirst);
  ASSERT_TRUE(slow.ok());
  ASSERT_FALSE(Receiving().empty()) << links_->Log("links.log");
  PublishUploadChannel(links_->authority(), UploadChannel(true));
  Reply r = slow.Finish();
  EXPECT_EQ(r.status, 503) << r.head << r.body;
  EXPECT_EQ(r.header("retry-after"), "3600");
  EXPECT_EQ(r.body, kBusyText);
  EXPECT_TRUE(Within(5s, [&] { return Uploads().empty(); })) << Uploads().size();
}

// Whether someone holds `file` exclusively.
bool Held(const std::string& file) {
  base::Result<base::Fd> fd = base::OpenFile(file, O_RDONLY);
  return fd && ::flock(fd->get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// flock(1) taking the barrier exclusively as the capacity cutover does.
class BarrierHolder {
 public:
  // `hold`: until Release; else taken and dropped at once.
  BarrierHolder(const std::string& file, bool hold) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    release_ = p[1];
    read_ = p[0];
    base::Command cmd;
    cmd.path = "/usr/bin/flock";
    // Held until its input is closed; the wait for it bounded at 10 s.
    cmd.args = {"-x", "-w", "10", file, hold ? "/bin/cat" : "/bin/true"};
    cmd.stdin_from = base::Input::FromFd(read_);
    cmd.own_process_group = true;
    base::Result<base::Process> started = cmd.start(base::Background());
    if (started) process_.emplace(std::move(*started));
  }
  ~BarrierHolder() {
    Release();
    if (process_) (void)base::testing::WaitWithin(*process_, "flock", 10s);
    if (read_ >= 0) ::close(read_);
  }
  [[nodiscard]] bool started() const { return process_.has_value(); }
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
  }
  // Whether flock has ended (with the exit status in `code`).
  bool Ended(int& code) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(process_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) !=
            0 ||
        info.si_pid == 0) {
      return false;
    }
    code = info.si_status;
    return true;
  }

 private:
  int release_ = -1;
  int read_ = -1;
  std::optional<base::Process> process_;
};

TEST_F(UploadLimitsTest, CutoverBarrierHoldsNewUploadsAndWaitsForOnesInFlight) {
  Start(0, 0);
  ASSERT_EQ(Post("makes the barrier").status, 202);
  const std::string barrier = root() + "/.capacity-receivers.lock";
  {
    BarrierHolder cutover(barrier, true);
    ASSERT_TRUE(cutover.started());
    ASSERT_TRUE(Within(5s, [&] { return Held(barrier); })) << "flock never took the barrier";
    // Held: the upload's bytes arrive, but nothing is received yet.
    SlowUpload waiting(links_->port(), path(), 100, 100);
    ASSERT_TRUE(waiting.ok() && waiting.End());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Uploads().size(), 1u);
    cutover.Release();
    Reply r = waiting.Answer();
    EXPECT_EQ(r.status, 202) << r.head << r.body;
    EXPECT_EQ(Uploads().size(), 2u);
  }
  // An upload in flight: the exclusive taker waits until it is done.
  SlowUpload flight(links_->port(), path(), kSlow, kSlowFirst);
  ASSERT_TRUE(flight.ok());
  ASSERT_FALSE(Receiving().empty());
  BarrierHolder taker(barrier, false);
  ASSERT_TRUE(taker.started());
  std::this_thread::sleep_for(1s);
  int code = -1;
  EXPECT_FALSE(taker.Ended(code)) << "the cutover took the barrier during a receive";
  Reply r = flight.Finish();
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_TRUE(Within(5s, [&] { return taker.Ended(code); }));
  EXPECT_EQ(code, 0);
}

TEST_F(UploadLimitsTest, ReceiverKilledMidCopyIsSweptByTheNextUpload) {
  Start(10, 0);
  std::string dead;
  {
    SlowUpload slow(links_->port(), path(), kSlow, kSlowFirst);
    ASSERT_TRUE(slow.ok());
    dead = Receiving();
    ASSERT_FALSE(dead.empty()) << links_->Log("links.log");
    ASSERT_FALSE(links_->KillLinks());
  }
  ASSERT_FALSE(links_->StartLinks()) << links_->Log("links.log");
  ASSERT_TRUE(fs::exists(root() + "/" + dead));
  // The next upload's sweep takes the dead receiver's lease and removes it.
  SlowUpload live(links_->port(), path(), kSlow, kSlowFirst);
  ASSERT_TRUE(live.ok());
  std::string receiving;
  ASSERT_TRUE(Within(10s, [&] {
    for (const std::string& id : Uploads()) {
      std::error_code ec;
      if (id != dead && fs::file_size(root() + "/" + id + "/.payload.tmp", ec) > 0 && !ec)
        receiving = id;
    }
    return !receiving.empty();
  }));
  EXPECT_FALSE(fs::exists(root() + "/" + dead));
  // The live receiver's directory stays through another upload's sweep.
  ASSERT_EQ(Post("next").status, 202);
  EXPECT_TRUE(fs::exists(root() + "/" + receiving + "/.payload.tmp"));
  EXPECT_EQ(live.Finish().status, 202);
  EXPECT_EQ(Uploads().size(), 2u);
}

}  // namespace
}  // namespace torvex
