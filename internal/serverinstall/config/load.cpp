/*
 * Turns the configuration file into a checked Config. Load opens the file and checks the open
 * descriptor before reading, splits the text into lines and hands each to SetLine, which tracks
 * the current section and stores values through the key table. Finish then normalizes the fields
 * and checks them, since only after the last line is it known which defaults remain. The first
 * error ends the load, so no partly filled Config is returned.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/config/config.hpp"
#include "internal/serverinstall/config/expand.hpp"
#include "pkg/clientview/url.hpp"

namespace torvex::serverinstall::config {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

enum class Kind {
  kText,     // stored as read
  kURL,      // every trailing "/" removed
  kLowered,  // lower-cased
  kBool,
  kIgnored,  // accepted, sets nothing
};

// Ties a full key name to the Config member it sets. Text kinds use the text pointer and kBool
// uses flag; SetLine follows the pointer by kind without a null check, so each entry must fill the
// one that fits.
struct Key {
  std::string_view name;
  Kind kind;
  std::string Config::*text = nullptr;
  bool Config::*flag = nullptr;
};

// Names are always "section.key". A new key needs an entry here, with the array size raised to
// match, or its use in a file is an error.
const std::array<Key, 24> kKeys = {{
    {"repo.url", Kind::kURL, &Config::RepoURL},
    {"repo.channel", Kind::kText, &Config::Channel},
    {"repo.platform", Kind::kText, &Config::Platform},
    {"repo.svn", Kind::kText, &Config::SVNPath},
    {"local.state_dir", Kind::kText, &Config::StateDir},
    {"local.stage_dir", Kind::kText, &Config::StageDir},
    {"local.backup_dir", Kind::kText, &Config::BackupDir},
    {"local.lock_path", Kind::kText, &Config::LockPath},
    {"install.sbin_dir", Kind::kText, &Config::SbinDir},
    {"install.libexec_dir", Kind::kText, &Config::LibexecDir},
    {"install.sysconf_dir", Kind::kText, &Config::SysconfDir},
    {"install.sshd_conf_dir", Kind::kText, &Config::SSHDConfDir},
    {"install.ssh_keys_dir", Kind::kText, &Config::SSHKeysDir},
    {"install.login_conf_dir", Kind::kText, &Config::LoginConfDir},
    {"install.data_dir", Kind::kText, &Config::DataDir},
    {"install.public_downloads_dir", Kind::kText, &Config::PublicDownloadsDir},
    {"policy.default_action", Kind::kLowered, &Config::DefaultAction},
    {"policy.config_drift", Kind::kLowered, &Config::ConfigDrift},
    {"policy.orphan_files", Kind::kLowered, &Config::OrphanFiles},
    {"policy.interactive", Kind::kBool, nullptr, &Config::Interactive},
    {"policy.require_hash", Kind::kBool, nullptr, &Config::RequireHash},
    {"policy.verify_signature", Kind::kBool, nullptr, &Config::VerifySignature},
    {"policy.talkative", Kind::kBool, nullptr, &Config::Talkative},
    {"security.signify", Kind::kIgnored},
}};

const Key* FindKey(std::string_view name) {
  for (const Key& k : kKeys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string StripTrailingSlashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// Letter case and surrounding space do not matter, so " Yes " is true. An empty value is an error,
// not false.
base::Result<bool> ParseBool(std::string_view value) {
  const std::string v = base::ToLower(base::TrimSpace(value));
  if (v == "1" || v == "yes" || v == "on" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return base::Fail(base::Errorf("expected boolean, got {}", base::quote(value)));
}

// The lines of the file, CR before LF dropped.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a line feed still counts, while a text ending in one gives no extra
    // empty line.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// Handles one line; section is in and out, carrying the last header over to the lines after it. A
// key given twice keeps its last value.
base::Error SetLine(Config& c, std::string_view raw, std::size_t number, std::string& section,
                    const LoadOptions& options) {
  const std::string_view line = base::TrimSpace(raw);
  // "#" starts a comment only at the start of a line; after a value it is part of the value.
  if (line.empty() || line.starts_with('#')) return {};
  if (line.starts_with('[') && line.ends_with(']')) {
    // The name is trimmed inside the brackets, so "[ repo ]" opens "repo", while "[]" is an error.
    section = std::string(base::TrimSpace(line.substr(1, line.size() - 2)));
    if (section.empty()) return base::Errorf("bad config section on line {}", number);
    return {};
  }
  const std::size_t eq = line.find('=');
  // A line without "=" gets an empty key and so fails the same check as a line that starts with
  // "=".
  const std::string_view key = eq == std::string_view::npos ? "" : base::TrimSpace(line.substr(0, eq));
  if (key.empty()) return base::Errorf("bad config line {}: {}", number, line);
  // Expansion comes after the split at the first "=", so a variable's value cannot change the key,
  // and before trimming, so space brought in by a variable is removed as well.
  const std::string value(base::TrimSpace(ExpandEnv(line.substr(eq + 1), options.getenv)));
  std::string full(key);
  // Under [repo], "url" becomes "repo.url". A key that has a dot already is taken as a full name
  // whatever the section, so "policy.talkative" works there too.
  if (!section.empty() && key.find('.') == std::string_view::npos) full = section + "." + full;

  const Key* k = FindKey(full);
  if (k == nullptr) return base::Errorf("unknown config key on line {}: {}", number, full);
  switch (k->kind) {
    case Kind::kText:
      c.*k->text = value;
      break;
    case Kind::kURL:
      c.*k->text = StripTrailingSlashes(value);
      break;
    case Kind::kLowered:
      c.*k->text = base::ToLower(value);
      break;
    case Kind::kBool: {
      base::Result<bool> b = ParseBool(value);
      if (!b) {
        // The message names the key without its section: "policy.interactive" is reported as
        // "interactive".
        return base::Wrapf(b.error(), "bad {} on line {}: {}", full.substr(full.find('.') + 1),
                           number);
      }
      c.*k->flag = *b;
      break;
    }
    case Kind::kIgnored:
      break;
  }
  return {};
}

// Expects a URL that is trimmed and not empty; Finish sees to both before the call.
base::Error CheckURL(const std::string& text) {
  base::Result<clientview::URLParts> url = clientview::ParseURL(text);
  if (!url) return base::Wrapf(url.error(), "repo.url is not a valid URL: {}");
  // Schemes are compared in lower case, so "HTTPS" is accepted.
  const std::string scheme = base::ToLowerASCII(url->scheme);
  if (scheme != "svn" && scheme != "svn+ssh" && scheme != "https") {
    return base::Errorf("repo.url must use svn, svn+ssh or https, got {}", base::quote(scheme));
  }
  if (url->hostname.empty()) return base::Error::New("repo.url must include a host");
  if (url->has_password) return base::Error::New("repo.url must not embed a password");
  if (url->has_query || url->has_fragment) {
    return base::Error::New("repo.url must not contain a query string or fragment");
  }
  return {};
}

// An empty path stays empty and is not handed to CleanPath.
std::string Cleaned(std::string_view path) {
  const std::string_view p = base::TrimSpace(path);
  return p.empty() ? std::string() : base::CleanPath(p);
}

// Runs once after all lines. Normalizing comes first, because the comparisons below are exact and
// expect trimmed, lower-case words.
base::Error Finish(Config& c) {
  c.RepoURL = StripTrailingSlashes(base::TrimSpace(c.RepoURL));
  for (std::string* s : {&c.Channel, &c.Platform, &c.SVNPath}) *s = std::string(base::TrimSpace(*s));
  for (std::string* s : {&c.DefaultAction, &c.ConfigDrift, &c.OrphanFiles}) {
    *s = base::ToLower(base::TrimSpace(*s));
  }
  // The repository URL has no default, so a file that never sets it, or sets it to slashes only,
  // fails here.
  if (c.RepoURL.empty()) return base::Error::New("repo.url is required");
  if (base::Error err = CheckURL(c.RepoURL)) return err;
  // The two switches are known keys, but only a true value gets past this point; turning either
  // off fails the load.
  if (!c.RequireHash) return base::Error::New("policy.require_hash cannot be disabled");
  if (!c.VerifySignature) return base::Error::New("policy.verify_signature cannot be disabled");
  if (c.DefaultAction != "check" && c.DefaultAction != "dry-run" && c.DefaultAction != "apply") {
    return base::Error::New("policy.default_action must be check, dry-run or apply");
  }
  if (c.ConfigDrift != "block" && c.ConfigDrift != "warn" && c.ConfigDrift != "ignore") {
    return base::Error::New("policy.config_drift must be block, warn or ignore");
  }
  if (c.OrphanFiles != "keep" && c.OrphanFiles != "warn" && c.OrphanFiles != "remove") {
    return base::Error::New("policy.orphan_files must be keep, warn or remove");
  }
  for (std::string* s : {&c.StateDir, &c.StageDir, &c.BackupDir, &c.LockPath, &c.SbinDir,
                         &c.LibexecDir, &c.SysconfDir, &c.SSHDConfDir, &c.SSHKeysDir, &c.DataDir,
                         &c.PublicDownloadsDir}) {
    *s = Cleaned(*s);
  }
  return {};
}

// A relative path is joined to the working directory at the time of the call, so the result still
// holds after a later change of directory.
base::Result<std::string> Absolute(const std::string& path) {
  if (base::IsAbsolute(path)) return base::CleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return base::Fail(base::SystemError("getwd", errno));
  // getcwd ends the path with a zero byte inside the larger buffer; cutting there drops the unused
  // rest.
  cwd.resize(cwd.find('\0'));
  return base::JoinPath(cwd, path);
}

// The file's text, when the file is one root may act on.
base::Result<std::string> ReadTrusted(const std::string& path, const LoadOptions& options) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the type check can then refuse both.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  // The check looks at the open descriptor, not the path, so it applies to the very file that is
  // read below even if the path is replaced in between.
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("stat " + path, errno));
  const uid_t euid = options.effective_uid ? options.effective_uid() : ::geteuid();
  // 022 covers the write bits of group and others: mode 0644 passes, while 0664 leaves 020 and is
  // refused.
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != euid) || (st.st_mode & 022) != 0) {
    return base::Fail(base::Errorf("unsafe installer configuration {}", path));
  }
  base::Result<std::string> text = base::ReadAll(fd->get(), std::numeric_limits<std::size_t>::max());
  if (!text) return base::Fail(text.error().wrap("read " + path));
  return text;
}

}  // namespace

base::Result<Config> Load(const std::string& path, const LoadOptions& given) {
  // Works on a copy, so that a missing getenv can be filled in with the process environment.
  LoadOptions options = given;
  if (!options.getenv) {
    options.getenv = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
  base::Result<std::string> absolute = Absolute(path);
  if (!absolute) return base::Fail(absolute.error());
  base::Result<std::string> text = ReadTrusted(path, options);
  if (!text) return base::Fail(text.error());

  Config c;
  // ConfigPath keeps the absolute form, while the file is opened and named in errors by the path
  // as given.
  c.ConfigPath = *absolute;
  std::string section;
  const std::vector<std::string_view> lines = Lines(*text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The length is that of the raw line, before trimming and without its line ending; exactly
    // 65536 bytes still pass.
    if (lines[i].size() > kMaxLine) {
      return base::Fail(base::Errorf("read {}: line {} is longer than {} bytes", path, i + 1, kMaxLine));
    }
    if (base::Error err = SetLine(c, lines[i], i + 1, section, options)) return base::Fail(err);
  }
  if (base::Error err = Finish(c)) return base::Fail(err);
  return c;
}

}  // namespace torvex::serverinstall::config
