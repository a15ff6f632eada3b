// A realm's GUI blob: opaque client-interface state, replaced as a whole
// under an optimistic version.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace torvex::guiblob {

// Largest `data`, in bytes of its UTF-8 text.
inline constexpr std::size_t kMaxDataBytes = 32768;
// Largest compact JSON encoding of a Write: the transport envelope.
inline constexpr std::size_t kMaxEnvelopeBytes = 49152;

// A request to replace the state.
struct Write {
  std::string expected;  // the version last seen: empty, or a UUID
  std::string data;

  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("expected", &Write::expected), Member("data", &Write::data)};
  }
  friend bool operator==(const Write&, const Write&) = default;
};

// The state as stored and as answered.
struct State {
  std::string realm_id;
  std::string version;  // empty while the realm has no state
  std::string data;
  bool conflict = false;  // answers only: `expected` did not match

  [[nodiscard]] base::Error Validate() const;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("realm_id", &State::realm_id), Member("version", &State::version),
                      Member("data", &State::data),
                      Member("conflict", &State::conflict, kOmitEmpty)};
  }
  friend bool operator==(const State&, const State&) = default;
};

}  // namespace torvex::guiblob
