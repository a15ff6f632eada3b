// Error values: cheap, comparable, wrappable.
//
// An empty Error means success. A failure carries a text, optionally the
// errors it wraps (one for a wrap, several for a join) and optionally a typed
// payload. Sentinels are package-level constants made once; a copy shares
// their identity, so `err.is(ErrSomething)` finds one anywhere in the chain.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeindex>
#include <utility>
#include <vector>

namespace torvex::base {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new failure with its own identity.
  static Error New(std::string text);

  // A failure whose text is `text` and which wraps `cause`: `is` and `as`
  // look through it. The caller writes the cause's text into `text` where the
  // message wants it (the `%w` of a format).
  static Error Wrapping(const Error& cause, std::string text);

  // A failure carrying a typed value that `as<T>()` finds again.
  template <class T>
  static Error Typed(T value, std::string text, Error cause = {}) {
    Error e = cause ? Wrapping(cause, std::move(text)) : New(std::move(text));
    e.node_->payload = std::make_shared<const T>(std::move(value));
    e.node_->payload_type = std::type_index(typeid(T));
    return e;
  }

  // Several failures as one, texts one per line; empty entries are dropped.
  // No failures gives success, one gives that failure itself.
  static Error Join(const std::vector<Error>& errors);

  [[nodiscard]] bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full message; empty on success.
  [[nodiscard]] const std::string& text() const;

  // "step: cause", keeping this error recognisable.
  [[nodiscard]] Error wrap(std::string_view step) const;

  // True when this error or anything it wraps has the identity of `target`.
  [[nodiscard]] bool is(const Error& target) const;

  // The first typed payload of type T in the chain, or nullptr.
  template <class T>
  [[nodiscard]] const T* as() const {
    return static_cast<const T*>(find_payload(std::type_index(typeid(T))));
  }

  // The errors this one wraps directly (empty for a leaf).
  [[nodiscard]] const std::vector<Error>& causes() const;

  // Identity, not text: two errors made apart with one text differ.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
  };

  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  [[nodiscard]] const void* find_payload(std::type_index type) const;

  std::shared_ptr<Node> node_;
};

// Fallible functions return Result<T>, or Error when there is no value.
template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

// A failure whose text is formatted with {fmt}.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// A failure formatted with {fmt} that wraps `cause` (the format's `%w`): the
// cause's text is passed as the last argument, so the format names it with a
// final `{}`, or with its index where it stands elsewhere:
//   Wrapf(ErrNotPrivate, "{2}: {0} has mode {1:#o}", path, mode)
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args..., const std::string&> format,
            Args&&... args) {
  return Error::Wrapping(cause, fmt::format(format, std::forward<Args>(args)..., cause.text()));
}

// The typed payload of a failed system call: its errno value.
struct SysErrno {
  int code = 0;
};

// A failed system call: text "<what>: <strerror(errnum)>", a SysErrno payload,
// and for the common cases a wrapped sentinel (ENOENT wraps ErrNotExist,
// EEXIST and ENOTEMPTY ErrExist, EACCES and EPERM ErrPermission).
Error SystemError(std::string_view what, int errnum);

// The errno of a system error anywhere in the chain, or 0.
int ErrnoOf(const Error& err);

extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"

}  // namespace torvex::base

template <>
struct fmt::formatter<torvex::base::Error> : fmt::formatter<std::string_view> {
  auto format(const torvex::base::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.text(), ctx);
  }
};
