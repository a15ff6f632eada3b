#include "public-shares/linkservice/wrappers.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace torvex::publicshares::linkservice {

namespace {

constexpr int kMaxFrames = 32;

struct Frames {
  std::string text;
  int count = 0;
};

void ignoreError(void*, const char*, int) {}

backtrace_state* backtraceState() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
  return state;
}

std::string demangled(const char* name) {
  if (name == nullptr) return "?";
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return name;
  std::string out(plain);
  std::free(plain);
  return out;
}

int addFrame(void* data, uintptr_t, const char*, int line, const char* function) {
  auto* frames = static_cast<Frames*>(data);
  frames->text += fmt::format("\n{}:{}", demangled(function), line);
  return ++frames->count >= kMaxFrames ? 1 : 0;
}

}  // namespace

void trackedResponse::WriteHeader(int status) {
  started_ = true;
  wrapped_.WriteHeader(status);
}

base::Error trackedResponse::Write(std::string_view bytes) {
  started_ = true;
  return wrapped_.Write(bytes);
}

base::Error trackedResponse::Flush() {
  started_ = true;
  (void)wrapped_.Flush();
  return {};
}

__attribute__((noinline)) std::string panicFrames(bool started) {
  Frames frames;
  frames.text = fmt::format("torvex-links: request panic; response_started={}", started);
  if (backtrace_state* state = backtraceState()) {
    // Skips this frame; the walk's own frames are not counted.
    backtrace_full(state, 1, addFrame, ignoreError, &frames);
  }
  return frames.text;
}

void plainError(base::HTTPResponse& response, int status, std::string_view text) {
  response.header().Set("Content-Type", "text/plain; charset=utf-8");
  response.header().Set("X-Content-Type-Options", "nosniff");
  response.WriteHeader(status);
  (void)response.Write(fmt::format("{}\n", text));
}

HTTPHandler WithActivity(std::shared_ptr<storage::Activity> activity, base::Context service,
                         HTTPHandler next) {
  return [activity = std::move(activity), service = std::move(service), next = std::move(next)](
             base::HTTPRequest& request, base::HTTPResponse& response) {
    if (!activity->Enter()) {
      plainError(response, 503, "service stopping");
      return;
    }
    struct Leave {
      storage::Activity& activity;
      ~Leave() { activity.Leave(); }
    } leave{*activity};
    request.ctx = service;
    next(request, response);
  };
}

HTTPHandler WithPanicGuard(HTTPHandler next, std::function<void(const std::string&)> report) {
  return [next = std::move(next), report = std::move(report)](base::HTTPRequest& request,
                                                              base::HTTPResponse& response) {
    trackedResponse tracked(response);
    try {
      next(request, tracked);
    } catch (...) {
      report(panicFrames(tracked.started()));
      if (!tracked.started()) {
        std::vector<std::string> names;
        for (const auto& line : response.header().lines()) names.push_back(line.first);
        for (const std::string& name : names) response.header().Del(name);
        response.header().Set("Cache-Control", "no-store");
        response.header().Set("Content-Security-Policy", "default-src 'none'");
        plainError(response, 500, "internal error");
      }
    }
  };
}

}  // namespace torvex::publicshares::linkservice
