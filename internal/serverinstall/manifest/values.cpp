/*
 * Checks the strings a release document carries and turns an installation target into a path. The
 * checks trim their input, look only at its text and answer yes or no, so a caller that keeps the
 * string must trim it itself: "  stable \t" passes as it stands. ValidTarget and ResolveTarget
 * share one table of directory variables, so a name added there is both accepted and replaced.
 */
#include "internal/serverinstall/manifest/values.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "base/path.hpp"
#include "base/strings.hpp"

namespace torvex::serverinstall::manifest {
namespace {

constexpr std::size_t kMaxIdentifier = 128;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

using Variable = std::pair<std::string_view, std::string Dirs::*>;

// In the order the manifest format lists them.
constexpr std::array<Variable, 6> kVariables = {{
    {"{sbin_dir}", &Dirs::SbinDir},
    {"{libexec_dir}", &Dirs::LibexecDir},
    {"{sysconf_dir}", &Dirs::SysconfDir},
    {"{sshd_conf_dir}", &Dirs::SSHDConfDir},
    {"{ssh_keys_dir}", &Dirs::SSHKeysDir},
    {"{login_conf_dir}", &Dirs::LoginConfDir},
}};

}  // namespace

bool ValidIdentifier(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.size() > kMaxIdentifier || !IsAlnum(t.front())) return false;
  for (char c : t.substr(1)) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool ValidSHA256(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.size() != 64) return false;
  for (char c : t) {
    if (!IsHex(c)) return false;
  }
  return true;
}

bool ValidRepositoryPath(std::string_view path) {
  const std::string_view p = base::TrimSpace(path);
  if (p.empty() || p.find('\\') != std::string_view::npos || p.front() == '/') return false;
  // These forms are already clean lexically, so the comparison below would let them through.
  // "a/../b" needs no case here, because it cleans to "b" and so differs.
  if (p == "." || p == ".." || p.starts_with("../")) return false;
  return base::CleanPath(p) == p;
}

bool ValidTarget(std::string_view target) {
  std::string_view rest = base::TrimSpace(target);
  if (!rest.starts_with('/')) {
    bool known = false;
    for (const auto& [name, field] : kVariables) {
      // The size test comes first, since a bare "{sbin_dir}" has no character after the name to
      // look at.
      if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == '/') {
        rest.remove_prefix(name.size());
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  if (rest.find_first_of("{}\\") != std::string_view::npos) return false;
  // The added slashes let one search also find ".." at the end: "/a/.." becomes "//a/../" and is
  // refused, while "/a/..b" becomes "//a/..b/" and passes.
  return ("/" + std::string(rest) + "/").find("/../") == std::string::npos;
}

std::string ResolveTarget(std::string_view target, const Dirs& dirs) {
  const std::string_view t = base::TrimSpace(target);
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    bool replaced = false;
    for (const auto& [name, field] : kVariables) {
      // Only the target is scanned, not the text put in, so a directory value that holds a
      // variable name is not expanded again.
      if (t.substr(i).starts_with(name)) {
        out += dirs.*field;
        i += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += t[i++];
  }
  return base::CleanPath(out);
}

}  // namespace torvex::serverinstall::manifest
