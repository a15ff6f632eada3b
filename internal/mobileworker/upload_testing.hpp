// Test helpers of the upload operations: a one-repository authority, an
// input made of bytes, and a private TMPDIR for the duration of a test.
#pragma once

#include <stdlib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/bufio.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/mobileworker/interfaces.hpp"

namespace torvex::mobileworker::testing {

inline constexpr char kUploadRepo[] = "repo-a";

// Resolves kUploadRepo to `repo_path`, any other repository is denied.
class ViewAuthority : public Authority {
 public:
  std::string repo_path;
  std::string access = "rw";
  bool shared = false;
  base::Result<Projection> List(const base::Context&, std::string_view) const override {
    return Projection{};
  }
  base::Result<View> Resolve(const base::Context&, std::string_view,
                             std::string_view repo_id) const override {
    if (repo_id != kUploadRepo) return base::Fail(ErrAccessDenied);
    return View{repo_path, 1, access, shared};
  }
};

inline base::ByteSource Bytes(std::shared_ptr<std::string> text) {
  auto at = std::make_shared<std::size_t>(0);
  return [text, at](char* buf, std::size_t size) -> base::Result<std::size_t> {
    const std::size_t n = std::min(size, text->size() - *at);
    std::memcpy(buf, text->data() + *at, n);
    *at += n;
    return n;
  };
}

// TMPDIR set to `dir` until destroyed.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const std::string& dir) {
    const char* old = ::getenv("TMPDIR");
    saved_ = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirOverride() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpdirOverride(const TmpdirOverride&) = delete;
  TmpdirOverride& operator=(const TmpdirOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace torvex::mobileworker::testing
