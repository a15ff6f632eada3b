/*
 * Runs request handlers inside two wrappers and builds the answers and reports those need. One
 * counts a request in, gives it the service context, runs the inner handler and counts it out, or
 * answers 503. The other passes on a response that notes the first write; after an exception that
 * note decides between a fresh 500 and adding nothing. For the report, libbacktrace first collects
 * code addresses, then names each one through callbacks that fill a struct handed over as void*.
 */
#include "public-shares/linkservice/wrappers.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace torvex::publicshares::linkservice {

namespace {

// Caps the addresses collected and also the lines printed, which can be more because inlined calls
// get lines of their own.
constexpr std::size_t kMaxFrames = 32;

struct Frames {
  std::vector<uintptr_t> pcs;
};

// One code address: its function chain, innermost (inlined) first.
struct Place {
  std::vector<std::pair<std::string, int>> calls;
  std::string symbol;
};

void ignoreError(void*, const char*, int) {}

backtrace_state* backtraceState() {
  // Made on first use and then shared; the 1 tells libbacktrace that several threads may use the
  // state.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
  return state;
}

std::string demangled(const char* name) {
  if (name == nullptr) return "?";
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that is not mangled, such as main, fails here and is returned as it stands.
  if (status != 0 || plain == nullptr) return name;
  std::string out(plain);
  std::free(plain);
  return out;
}

int addPC(void* data, uintptr_t pc) {
  auto* frames = static_cast<Frames*>(data);
  frames->pcs.push_back(pc);
  // Non-zero ends the walk, so the 32nd address is kept and no other follows.
  return frames->pcs.size() >= kMaxFrames ? 1 : 0;
}

int addCall(void* data, uintptr_t, const char*, int line, const char* function) {
  static_cast<Place*>(data)->calls.emplace_back(demangled(function), line);
  return 0;
}

void addSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol != nullptr) static_cast<Place*>(data)->symbol = demangled(symbol);
}

}  // namespace

void trackedResponse::WriteHeader(int status) {
  // Set before forwarding, so the response counts as started even if the wrapped writer throws.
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

// Has to keep a frame of its own: the walk skips one frame, which would be the caller's if this
// were inlined.
__attribute__((noinline)) std::string panicFrames(bool started) {
  std::string text = fmt::format("torvex-links: request panic; response_started={}", started);
  backtrace_state* state = backtraceState();
  if (state == nullptr) return text;
  Frames frames;
  // Skips this frame; the walk's own frames are not counted.
  backtrace_simple(state, 1, addPC, ignoreError, &frames);
  std::size_t written = 0;
  for (const uintptr_t pc : frames.pcs) {
    Place place;
    backtrace_pcinfo(state, pc, addCall, ignoreError, &place);
    backtrace_syminfo(state, pc, addSymbol, ignoreError, &place);
    // Gives the symbol name a slot to fill; with no symbol either, the line reads "?:0".
    if (place.calls.empty()) place.calls.emplace_back("?", 0);
    // Debug information names a function without its scope; the symbol
    // table has the full name of the function that was not inlined.
    if (!place.symbol.empty()) place.calls.back().first = place.symbol;
    for (const auto& [function, line] : place.calls) {
      if (written++ == kMaxFrames) return text;
      text += fmt::format("\n{}:{}", function, line);
    }
  }
  return text;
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
    // The destructor counts the request out even when the handler throws; otherwise a stop would
    // keep waiting for it. It is set up only after Enter succeeded, so a refused request never
    // leaves.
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
        // Names are copied first because Del changes the list being walked.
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
