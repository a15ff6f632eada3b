// Bounded capture of a native helper's output, and the splitter that takes
// progress lines out of its error output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bufio.hpp"
#include "base/error.hpp"

namespace torvex::client {

inline constexpr std::size_t nativeListingLimit = std::size_t{8} << 20;
inline constexpr std::size_t nativeReceiptLimit = std::size_t{64} << 10;

// Keeps at most `max` bytes (0: 65536) and notes what did not fit; never
// fails and never blocks the writer.
class nativeOutput {
 public:
  explicit nativeOutput(std::size_t max = 0) : max_(max == 0 ? nativeReceiptLimit : max) {}
  base::Error Write(std::string_view bytes);
  [[nodiscard]] const std::string& data() const { return data_; }
  [[nodiscard]] bool truncated() const { return truncated_; }

 private:
  std::size_t max_;
  std::string data_;
  bool truncated_ = false;
};

struct CommitProgress {
  std::int64_t FilesDone = 0;
  std::int64_t BytesSent = 0;
  friend bool operator==(const CommitProgress&, const CommitProgress&) = default;
};

using ProgressCallback = std::function<void(const CommitProgress&)>;

// The progress callback of a command, as a context value.
struct commitProgressKey {
  using Value = ProgressCallback;
};

// Lines "torvex-progress\tfile..." and "torvex-progress\tbytes\t<n>" are
// taken out and reported; every other line goes on to `inner` as it came.
// The callback runs under the splitter's mutex and must not call back.
class progressSplitter {
 public:
  progressSplitter(ProgressCallback report, base::ByteSink inner)
      : report_(std::move(report)), inner_(std::move(inner)) {}

  base::Error Write(std::string_view bytes);
  // Hands an unfinished last line on.
  base::Error flush();

 private:
  // True when the line (without its line end) is a progress line.
  bool take(std::string_view line);  // under mu

  std::mutex mu;
  ProgressCallback report_;
  base::ByteSink inner_;
  std::string partial;   // guarded by mu
  CommitProgress state;  // guarded by mu
};

}  // namespace torvex::client
