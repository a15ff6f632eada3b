// The archive records: the canonical archive policy of a repository record
// with its administrative release audit, and the runtime protection record
// kept inside the Subversion repository. Nothing in the system writes them;
// these are their rules and the policy digest that binds a release to the
// policy it released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "pkg/repoworker/archive_admission.hpp"  // ErrArchiveReadOnly
#include "pkg/repoworker/archive_time.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kArchivePolicySchema = "torvex.repository-archive-policy/v1";
inline constexpr std::string_view kArchiveReleaseSchema = "torvex.archive-admin-release/v1";
inline constexpr std::string_view kArchiveProtectionSchema = "torvex.archive-protection/v1";

inline constexpr std::string_view kArchiveStatePreparing = "preparing";
inline constexpr std::string_view kArchiveStateFreezing = "freezing";
inline constexpr std::string_view kArchiveStateArchived = "archived";
inline constexpr std::string_view kArchiveStateReleasing = "releasing";
inline constexpr std::string_view kArchiveStateReleased = "released";

// A value held through a pointer, so that two record types can hold each
// other; copies are deep, and an empty box reads and compares as T{}.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  [[nodiscard]] bool has_value() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }
  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct ArchiveProtectionRecord {
  std::string schema;
  std::string repo_id;
  std::string repository_uuid;
  std::string operation_id;
  std::uint64_t epoch = 0;
  std::string state;  // "freezing", "archived" or "released"
  std::int64_t revision = 0;
  std::string reason;
  std::string previous_sha256;
  ArchiveTime at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = ArchiveProtectionRecord;
    return std::tuple{Member("schema", &R::schema),
                      Member("repo_id", &R::repo_id),
                      Member("repository_uuid", &R::repository_uuid),
                      Member("operation_id", &R::operation_id),
                      Member("epoch", &R::epoch),
                      Member("state", &R::state),
                      Member("revision", &R::revision),
                      Member("reason", &R::reason, kOmitEmpty),
                      Member("previous_sha256", &R::previous_sha256, kOmitEmpty),
                      Member("at", &R::at)};
  }
  friend bool operator==(const ArchiveProtectionRecord&, const ArchiveProtectionRecord&) = default;

  [[nodiscard]] base::Error validate() const;
};

struct ArchiveReleaseAudit;

struct RepositoryArchivePolicy {
  std::string schema;
  std::string operation_id;
  std::string repository_uuid;
  std::int64_t revision = 0;
  std::uint64_t epoch = 0;
  std::string state;
  ArchiveTime started_at;
  Boxed<ArchiveReleaseAudit> release;  // "releasing" and "released" only

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = RepositoryArchivePolicy;
    return std::tuple{Member("schema", &R::schema),
                      Member("operation_id", &R::operation_id),
                      Member("repository_uuid", &R::repository_uuid),
                      Member("revision", &R::revision),
                      Member("epoch", &R::epoch),
                      Member("state", &R::state),
                      Member("started_at", &R::started_at),
                      Member("release", &R::release, kOmitEmpty)};
  }
  friend bool operator==(const RepositoryArchivePolicy&, const RepositoryArchivePolicy&) = default;

  [[nodiscard]] base::Error validate() const;
};

struct ArchiveReleaseAudit {
  std::string schema;
  std::string repo_id;
  std::string operation_id;
  std::string actor;
  std::string reason;
  ArchiveTime requested_at;
  RepositoryArchivePolicy previous;
  std::string previous_sha256;
  ArchiveProtectionRecord runtime_before;

  static auto json_members() {
    using base::json::Member;
    using R = ArchiveReleaseAudit;
    return std::tuple{Member("schema", &R::schema),
                      Member("repo_id", &R::repo_id),
                      Member("operation_id", &R::operation_id),
                      Member("actor", &R::actor),
                      Member("reason", &R::reason),
                      Member("requested_at", &R::requested_at),
                      Member("previous", &R::previous),
                      Member("previous_sha256", &R::previous_sha256),
                      Member("runtime_before", &R::runtime_before)};
  }
  friend bool operator==(const ArchiveReleaseAudit&, const ArchiveReleaseAudit&) = default;

  // The audit's own rules and its binding to `releasing`, the policy that
  // embeds it.
  [[nodiscard]] base::Error validatePolicy(const RepositoryArchivePolicy& releasing) const;
};

// Lower-case hex SHA-256 of the policy in the indented stored form with one
// final line feed, re-serialised from the decoded values.
std::string archivePolicyDigest(const RepositoryArchivePolicy& policy);

// At most `limit` bytes, not blank, no NUL, CR or LF.
bool archiveReleaseText(std::string_view text, std::size_t limit);

// The bytes of the regular file at `path`, examined without following a
// symbolic link (that error returned unchanged) and at most `limit` bytes
// long, else `not_bounded`; up to limit + 1 bytes are read, so a file that
// grew after the look shows in the result's size.
base::Result<std::string> readBoundedArchiveFile(const std::string& path, std::size_t limit,
                                                 const base::Error& not_bounded);

// Decodes one JSON value of `text` into `out` and requires a clean end
// after it; `trailing` is the error for anything else.
template <class T>
base::Error decodeArchiveRecord(std::string_view text, T& out, base::json::Mode mode,
                                const base::Error& trailing) {
  base::Result<std::size_t> end = base::json::DecodeFirst(text, out, mode);
  if (!end) return end.error();
  if (base::json::InspectTail(text, *end).kind != base::json::TailKind::kEnd) return trailing;
  return {};
}

}  // namespace torvex::repoworker

namespace torvex::base::json {

// A release's previous policy never carries a release of its own, so no
// stored record nests boxes more than a few levels deep; refusing deeper
// input keeps the reader's recursion, and its stack, small.
inline constexpr int kMaxBoxedDepth = 4;

template <class T>
struct Codec<repoworker::Boxed<T>> {
  static std::string_view type_name() { return Codec<T>::type_name(); }
  static Error read(Reader& in, repoworker::Boxed<T>& out) {
    static thread_local int depth = 0;
    if (depth >= kMaxBoxedDepth) {
      return in.value_error(Error::New("archive records nest too deeply"));
    }
    ++depth;
    Error err = ReadValue(in, out.emplace());
    --depth;
    return err;
  }
  static void write(Writer& w, const repoworker::Boxed<T>& v) {
    if (v.has_value()) {
      WriteValue(w, *v);
    } else {
      WriteValue(w, T{});
    }
  }
  static bool is_empty(const repoworker::Boxed<T>& v) { return !v.has_value(); }
};

}  // namespace torvex::base::json
