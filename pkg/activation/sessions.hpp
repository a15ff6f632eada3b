// The reading side of session leases: a live client session is a private
// directory <session root>/session-<32 hex> holding session.json and a
// revoke.fifo that its session holds open for reading. One byte written
// into the pipe asks the session to end.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::activation {

inline constexpr std::string_view kSessionLeaseSchema = "torvex.session-lease/v1";
inline constexpr std::size_t kMaxSessionLeaseBytes = 16384;

struct SessionMetadata {
  std::string schema;
  std::string session_id;
  std::string operation_id;
  std::string client_id;
  std::string realm_id;
  base::Time started_at;

  static auto json_members() {
    using base::json::Member;
    using S = SessionMetadata;
    return std::tuple{Member("schema", &S::schema),         Member("session_id", &S::session_id),
                      Member("operation_id", &S::operation_id), Member("client_id", &S::client_id),
                      Member("realm_id", &S::realm_id),     Member("started_at", &S::started_at)};
  }
  friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};

// Owned by the effective uid, no group or other bits, of the named type.
bool privateSessionDirectory(const struct stat& st);
bool privateSessionFile(const struct stat& st);
bool privateSessionFIFO(const struct stat& st);

// 32 characters that decode as hexadecimal (either case).
bool validSessionID(std::string_view text);

// Decodes and checks the content of a lease's session.json; `directory_name`
// is the lease directory's base name. Shared with the fuzz target.
base::Result<SessionMetadata> decodeSessionMetadata(std::string_view text,
                                                    std::string_view directory_name);

// Reads and validates one lease; the file checks come first.
base::Result<SessionMetadata> readSessionMetadata(const std::string& lease_directory);

// Writes "R" without blocking into the pipe of every lease matching both
// non-empty filters. Every usable lease is signalled; the first problem met
// is returned afterwards. A pipe without a reader is passed over.
base::Error signalSessionLeases(const std::string& session_root, std::string_view client_id,
                                std::string_view realm_id);

// Whether a lease of the realm (of any realm when empty) still exists; a
// lease being created or torn down counts.
base::Result<bool> realmSessionExists(const std::string& session_root, std::string_view realm_id);

}  // namespace torvex::activation
