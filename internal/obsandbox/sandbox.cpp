/*
 * Holds the table of fixed paths and the check a profile has to pass. Validate reads the profile
 * in order and returns at the first fault, so a caller learns of one fault at a time; an empty
 * error means the profile holds.
 */
#include "internal/obsandbox/sandbox.hpp"

#include <array>

#include "base/quote.hpp"

namespace torvex::obsandbox {

namespace {

// Compares whole strings, so order and case count: "rw" passes, while "wr", "w" and "R" do not.
bool known_perms(std::string_view perms) {
  static constexpr std::array<std::string_view, 6> kKnown = {"r", "c", "x", "rw", "rx", "rwc"};
  for (std::string_view known : kKnown) {
    if (perms == known) return true;
  }
  return false;
}

}  // namespace

std::span<const Path> FixedPaths() {
  static const std::array<Path, 10> kFixed = {{
      {"resolver", "/etc/resolv.conf", "r"},
      {"hosts", "/etc/hosts", "r"},
      {"null-device", "/dev/null", "rw"},
      {"svn-system-config", "/etc/subversion", "r"},
      {"lock-guard-worker", "/usr/local/libexec/torvex/torvex-worker", "rx"},
      {"random", "/dev/urandom", "r"},
      {"loader", "/usr/libexec/ld.so", "rx"},
      {"loader-hints", "/var/run/ld.so.hints", "r"},
      {"system-libraries", "/usr/lib", "r"},
      {"local-libraries", "/usr/local/lib", "r"},
  }};
  return kFixed;
}

const Path* FindFixedPath(std::string_view label) {
  for (const Path& path : FixedPaths()) {
    // The pointer leads into the static table, so it stays usable after the call and must not be
    // freed.
    if (path.Label == label) return &path;
  }
  return nullptr;
}

base::Error Validate(const Profile& profile) {
  if (profile.Name.empty() || profile.Promises.empty()) {
    return base::Error::New("sandbox profile name and promises are required");
  }
  for (const Path& path : profile.Paths) {
    // The emptiness test has to come before front(), which is undefined on an empty string.
    if (path.Label.empty() || path.Name.empty() || path.Name.front() != '/') {
      return base::Errorf("sandbox profile {} contains an invalid path", profile.Name);
    }
    if (!known_perms(path.Perms)) {
      return base::Errorf("sandbox profile {} path {} has invalid permissions {}", profile.Name,
                          path.Label, base::quote(path.Perms));
    }
  }
  return {};
}

}  // namespace torvex::obsandbox
