/*
 * Checks both wrappers from the outside, by what arrives at a recording sink. The guard tests send
 * a handler through serve, which collects the sink's state and the reports in one Answer; they
 * cover a throw before any write, a throw after each kind of write, and no throw. One test calls
 * panicFrames directly to check the form of its text. The activity test runs the same wrapped
 * handler before and after the stop.
 */
#include "public-shares/linkservice/wrappers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace torvex::publicshares::linkservice {
namespace {

// Records what reaches the carrier of a response.
struct RecordingSink final : base::HTTPResponseSink {
  // Stays 0 until a head arrives, so a missing answer cannot pass for a 200.
  int status = 0;
  base::HTTPHeader head;
  std::string body;
  // Counted, not just flagged, so that a second head sent after a failure shows up.
  int heads = 0;
  int flushes = 0;
  bool aborted = false;

  base::Error SendHead(int s, const base::HTTPHeader& h) override {
    ++heads;
    status = s;
    head = h;
    return {};
  }
  base::Error SendBody(std::string_view bytes) override {
    body += bytes;
    return {};
  }
  base::Error Flush() override {
    ++flushes;
    return {};
  }
  void Abort() override { aborted = true; }
};

struct Answer {
  RecordingSink sink;
  std::vector<std::string> reports;
};

// Runs the handler under the guard and finishes the response, so the sink holds the whole answer
// on return. The report callback keeps a reference to the answer, which therefore has to outlive
// the call.
void serve(const HTTPHandler& next, Answer& answer) {
  HTTPHandler guarded =
      WithPanicGuard(next, [&answer](const std::string& report) { answer.reports.push_back(report); });
  base::HTTPRequest request;
  base::SinkResponse response(answer.sink);
  guarded(request, response);
  (void)response.Finish();
}

TEST(PanicGuardTest, FailureBeforeWritingAnswers500WithoutItsText) {
  Answer a;
  serve(
      [](base::HTTPRequest&, base::HTTPResponse& w) {
        // Both headers are set but not sent; the guard has to drop the cookie and replace the
        // content type.
        w.header().Set("Content-Type", "text/html");
        w.header().Add("Set-Cookie", "a=1");
        throw std::runtime_error("hidden detail");
      },
      a);
  EXPECT_EQ(a.sink.status, 500);
  EXPECT_EQ(a.sink.heads, 1);
  EXPECT_EQ(a.sink.body, "internal error\n");
  EXPECT_FALSE(a.sink.head.Has("Set-Cookie"));
  EXPECT_EQ(a.sink.head.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.sink.head.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.sink.head.Get("Content-Security-Policy"), "default-src 'none'");
  ASSERT_EQ(a.reports.size(), 1u);
  // A search from position 0 that yields 0 means the report starts with this text.
  EXPECT_EQ(a.reports[0].rfind("torvex-links: request panic; response_started=false", 0), 0u);
  EXPECT_EQ(a.reports[0].find("hidden detail"), std::string::npos);
}

TEST(PanicGuardTest, FailureAfterAnyWriteAddsNothing) {
  struct Row {
    std::string name;
    std::function<void(base::HTTPResponse&)> write;
    int status;
    std::string body;
  };
  // The last two rows never set a status, so the 200 they expect is the one sent by default with
  // the first body bytes or flush.
  const std::vector<Row> rows = {
      {"status", [](base::HTTPResponse& w) { w.WriteHeader(201); }, 201, ""},
      {"body", [](base::HTTPResponse& w) { (void)w.Write("part"); }, 200, "part"},
      {"flush", [](base::HTTPResponse& w) { (void)w.Flush(); }, 200, ""},
  };
  for (const Row& row : rows) {
    Answer a;
    serve(
        [&](base::HTTPRequest&, base::HTTPResponse& w) {
          // The write goes through the guard's tracking response. What is thrown next is a plain
          // int, so a guard that caught only std::exception would miss it.
          row.write(w);
          throw 7;
        },
        a);
    EXPECT_EQ(a.sink.heads, 1) << row.name;
    EXPECT_EQ(a.sink.status, row.status) << row.name;
    EXPECT_EQ(a.sink.body, row.body) << row.name;
    ASSERT_EQ(a.reports.size(), 1u) << row.name;
    EXPECT_EQ(a.reports[0].rfind("torvex-links: request panic; response_started=true", 0), 0u);
  }
}

TEST(PanicGuardTest, ReportListsFramesAsFunctionAndLine) {
  // Called without any exception: the function describes the current stack, here the test body.
  const std::string report = panicFrames(false);
  const std::size_t nl = report.find('\n');
  ASSERT_NE(nl, std::string::npos) << report;
  EXPECT_EQ(report.substr(0, nl), "torvex-links: request panic; response_started=false");
  int frames = 0;
  // Each frame line begins with a line break, so counting breaks from the first one on counts the
  // frames.
  for (std::size_t at = nl; at != std::string::npos; at = report.find('\n', at + 1)) ++frames;
  EXPECT_LE(frames, 32);
  // GoogleTest builds the test's class name from this word, so the demangled name of the calling
  // function contains it.
  EXPECT_NE(report.find("ReportListsFramesAsFunctionAndLine"), std::string::npos) << report;
}

TEST(PanicGuardTest, NormalAnswerPassesUntouched) {
  Answer a;
  serve([](base::HTTPRequest&, base::HTTPResponse& w) { (void)w.Write("fine"); }, a);
  EXPECT_EQ(a.sink.status, 200);
  EXPECT_EQ(a.sink.body, "fine");
  EXPECT_TRUE(a.reports.empty());
}

TEST(ActivityWrapperTest, RunsWithTheServiceContextUntilStopped) {
  auto activity = std::make_shared<storage::Activity>();
  auto [service, cancel] = base::WithCancel(base::Background());
  int calls = 0;
  HTTPHandler h = WithActivity(activity, service,
                               [&, &cancel = cancel](base::HTTPRequest& r, base::HTTPResponse& w) {
                                 ++calls;
                                 cancel();
                                 EXPECT_TRUE(r.ctx.err());  // the service's end reaches the request
                                 (void)w.Write("in");
                               });
  RecordingSink sink;
  base::SinkResponse response(sink);
  base::HTTPRequest request;
  h(request, response);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sink.body, "in");

  activity->StopAndWait();  // returns: the request left the counter
  RecordingSink late;
  base::SinkResponse refused(late);
  base::HTTPRequest next;
  h(next, refused);
  // Still 1: the refused request never reached the handler.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, "service stopping\n");
}

}  // namespace
}  // namespace torvex::publicshares::linkservice
