// Staging one admitted file for download: the size-bounded copy and the
// body that deletes the staged file when it is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"
#include "public-shares/authority/leaf_body.hpp"

namespace torvex::publicshares::authority {

// "public share leaf exceeds authority size limit": only inside the copy.
extern const base::Error errLeafTooLarge;

// The sink in front of the staged file and the MD5: at most Remaining bytes
// go through; the destination's own failures are kept apart from the limit.
struct boundedLeafWriter {
  std::function<base::Error(std::string_view)> Writer;
  std::int64_t Remaining = 0;
  base::Error WriteError;

  base::Error Write(std::string_view chunk);
};

class removeOnClose final : public LeafBody {
 public:
  removeOnClose(base::Fd file, std::string path, std::function<void()> release)
      : file_(std::move(file)), path_(std::move(path)), release_(std::move(release)) {}
  ~removeOnClose() override { (void)Close(); }
  removeOnClose(const removeOnClose&) = delete;
  removeOnClose& operator=(const removeOnClose&) = delete;

  [[nodiscard]] int fd() const override { return file_.get(); }
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override;
  base::Error Close() override;

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  base::Fd file_;
  std::string path_;
  std::function<void()> release_;
  std::once_flag once_;
  base::Error err_;
};

}  // namespace torvex::publicshares::authority
