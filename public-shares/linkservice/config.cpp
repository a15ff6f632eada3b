/*
 * Turns the link service's JSON configuration into a Runtime that is ready to use, or into the
 * first error found. load checks the file itself, decodes it through DecodeConfig, and then goes
 * through the sections in a fixed order, filling in defaults and building the abuse guard, the
 * dialer and the stores as it goes. checkEndpoint, splitHostPort and the port and loopback helpers
 * judge the listener and peer addresses, and readVisitKey loads the secret key. SandboxPaths later
 * derives the list of paths from the finished Runtime.
 */
#include "public-shares/linkservice/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "public-shares/abuse/address.hpp"
#include "public-shares/linkservice/dirs.hpp"
#include "public-shares/linkservice/endpoint.hpp"
#include "public-shares/storage/maintenance.hpp"

namespace torvex::publicshares::linkservice {

namespace {

// Serves both as the default upload limit and as the upper bound of the default bundle size.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kMaxBytes = std::int64_t{1} << 40;
constexpr std::int64_t kDefaultBundleFiles = 512;
constexpr std::int64_t kMaxBundleFiles = 4096;
constexpr std::int64_t kMaxUploadsPerChannel = 1'000'000;
// Counted in decoded bytes, while kVisitKeyLimit counts the text of the file: 32 bytes take 44
// characters of padded base64.
constexpr std::size_t kMinVisitKey = 32;
constexpr std::size_t kVisitKeyLimit = 4096;
constexpr base::Duration kDefaultCacheTTL = std::chrono::hours(12);
constexpr base::Duration kMaxCacheTTL = std::chrono::hours(24);

base::Error fail(std::string text) { return base::Error::New(std::move(text)); }

const base::Error ErrKeyMode = base::Error::New("key file must be regular mode 0600");
const base::Error ErrKeyContent =
    base::Error::New("key file must contain base64 for at least 32 bytes");

// The visit key: a regular file of this user without group or other bits.
// Its owner matters even to root, since another account's key would let
// that account forge visits.
base::Result<std::string> readVisitKey(const std::string& path) {
  struct stat seen {};
  // Because lstat does not follow links, a link to a good key is refused as well. The mask 077
  // covers all group and other bits: 0600 passes, while 0640 leaves 040 and fails.
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || (seen.st_mode & 077) != 0 ||
      seen.st_uid != ::geteuid()) {
    return base::Fail(ErrKeyMode);
  }
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return base::Fail(base::SystemError("fstat " + path, errno));
  // The path may have been replaced between lstat and open, so device and inode must match, and
  // type, mode and owner are checked again on the descriptor that is actually read.
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino || !S_ISREG(opened.st_mode) ||
      (opened.st_mode & 077) != 0 || opened.st_uid != ::geteuid()) {
    return base::Fail(ErrKeyMode);
  }
  base::Result<std::string> text = base::ReadAll(fd->get(), kVisitKeyLimit + 1);
  if (!text) return text;
  if (text->size() > kVisitKeyLimit) return base::Fail(ErrKeyContent);
  // Trimming lets the key file end in a newline.
  base::Result<std::string> key = base::Base64Decode(base::TrimSpace(*text));
  if (!key || key->size() < kMinVisitKey) return base::Fail(ErrKeyContent);
  return key;
}

bool validPort(std::string_view port) {
  // The limit of five digits also bounds the arithmetic: value reaches 99999 at most, so it cannot
  // overflow before the range check. Leading zeros are accepted, so "00080" counts as 80.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool loopbackHost(std::string_view host) {
  const std::optional<abuse::Address> address = abuse::ParseAddress(host);
  if (!address) return false;
  if (address->v4) return address->bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (address->bytes[i] != 0) return false;
  }
  return address->bytes[15] == 1;
}

}  // namespace

bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return false;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return port.find_first_of("[]:") == std::string_view::npos;
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  // An IPv6 address without brackets ends here: "::1:9000" splits at the last colon, and the host
  // "::1" still contains colons. The port needs no colon check, since it starts after the last
  // one.
  return host.find_first_of("[]:") == std::string_view::npos &&
         port.find_first_of("[]") == std::string_view::npos;
}

base::Result<Config> DecodeConfig(std::string_view text) {
  Config config;
  base::Result<std::size_t> end = base::json::DecodeFirst(text, config);
  if (!end) return base::Fail(end.error());
  // DecodeFirst stops after the first value and returns where it ended, so a second value or stray
  // text behind it has to be looked for separately.
  if (base::json::InspectTail(text, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(fail("public links config contains trailing JSON"));
  }
  return config;
}

base::Error checkEndpoint(std::string_view network, std::string_view address,
                          std::string_view not_loopback) {
  if (network == "unix") {
    if (!base::IsAbsolute(address)) return fail("unix address must be absolute");
    return {};
  }
  if (network != "tcp") return fail("network must be unix or tcp");
  std::string_view host;
  std::string_view port;
  if (!splitHostPort(address, host, port)) return fail("tcp address is invalid");
  if (!validPort(port)) return fail("tcp port is invalid");
  if (!loopbackHost(host)) return fail(std::string(not_loopback));
  return {};
}

// Stops at the first failure. With prepare set, the directories are created between the checks, so
// a later error can leave a newly made cache or intake root behind.
base::Result<Runtime> load(const std::string& path, bool prepare) {
  if (!base::IsAbsolute(path)) return base::Fail(fail("public links config path must be absolute"));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(
        base::SystemError("lstat " + path, errno).wrap("public links config is unreachable"));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(fail(fmt::format("public links config {} is not a regular file", path)));
  }
  // Only writing is restricted: 0644 passes, while 0664 leaves 020 and fails. The key is kept in a
  // file of its own with a stricter check.
  if ((st.st_mode & 022) != 0) {
    return base::Fail(fail(fmt::format(
        "public links config {} is mode {:04o} and must not be writable by group or others", path,
        st.st_mode & 07777)));
  }
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  base::Result<std::string> text = base::ReadAll(fd->get(), kConfigLimit + 1);
  if (!text) return base::Fail(text.error());
  if (text->size() > kConfigLimit) return base::Fail(fail("public links config is too large"));
  base::Result<Config> decoded = DecodeConfig(*text);
  if (!decoded) return base::Fail(decoded.error());

  Runtime rt;
  rt.Config = std::move(*decoded);
  // c refers into rt, so the decoded configuration has to be moved there first, and decoded must
  // not be used after that.
  const Config& c = rt.Config;
  if (c.schema != kConfigSchema) return base::Fail(fail("public links config schema is invalid"));

  base::Result<std::unique_ptr<abuse::Guard>> guard = abuse::Guard::New(c.abuse.trusted_proxies);
  if (!guard) return base::Fail(guard.error());
  rt.Abuse = std::move(*guard);

  const std::string& signal = c.abuse.signal_socket;
  if (!signal.empty() &&
      (!base::IsAbsolute(signal) || signal == c.fastcgi.address || signal == c.backchannel.address)) {
    return base::Fail(fail("abuse signal_socket must be a separate absolute Unix socket path"));
  }
  if (base::Error err = checkEndpoint(c.fastcgi.network, c.fastcgi.address,
                                      "tcp address must be a loopback address")) {
    return base::Fail(err.wrap("fastcgi"));
  }
  if (base::Error err = checkEndpoint(c.backchannel.network, c.backchannel.address,
                                      "backchannel tcp address must be loopback")) {
    return base::Fail(err.wrap("backchannel"));
  }
  // checkEndpoint also accepts loopback TCP, so a malformed TCP address gets its specific error
  // above and a well-formed one gets the advice to migrate.
  if (c.backchannel.network != "unix") {
    return base::Fail(fail("backchannel requires unix; migrate TCP to OpenSSH Unix socket forwarding"));
  }
  base::Result<backchannel::DialFunc> dial = backchannel::NewUnixDialer(c.backchannel.address);
  if (!dial) return base::Fail(dial.error().wrap("backchannel directory"));
  rt.Dial = std::move(*dial);
  if (c.fastcgi.network == "tcp" && !c.fastcgi.socket_group.empty()) {
    return base::Fail(fail("fastcgi socket_group is only valid for unix"));
  }

  if (!base::IsAbsolute(c.visit_key_file)) return base::Fail(fail("visit_key_file must be absolute"));
  base::Result<std::string> key = readVisitKey(c.visit_key_file);
  if (!key) return base::Fail(key.error().wrap("visit key"));
  rt.VisitKey = std::move(*key);

  // Not tied to cache.enabled: an interval that CleanupInterval rejects stops the load even when
  // the cache is off.
  base::Result<base::Duration> interval = storage::CleanupInterval(c.cache.cleanup_interval);
  if (!interval) return base::Fail(interval.error());
  rt.CleanupInterval = *interval;

  const bool cached = c.cache.enabled;
  if (cached && (!base::IsAbsolute(c.cache.root) || c.cache.max_size < 1)) {
    return base::Fail(fail("enabled cache requires absolute root and positive max_size"));
  }
  rt.CacheTTL = kDefaultCacheTTL;
  if (cached && !c.cache.ttl.empty()) {
    base::Result<base::Duration> ttl = base::ParseDuration(c.cache.ttl);
    // The upper bound is inclusive, so "24h" passes and "25h" fails. With the cache disabled, the
    // ttl text is not looked at and the default stays.
    if (!ttl || *ttl <= base::Duration::zero() || *ttl > kMaxCacheTTL) {
      return base::Fail(fail("cache ttl must be positive and at most 24h"));
    }
    rt.CacheTTL = *ttl;
  }
  if (cached && prepare) {
    if (auto made = makeDirs(c.cache.root, 0700); !made) {
      return base::Fail(made.error().wrap("cache root"));
    }
  }

  if (cached) {
    const std::int64_t files = c.bundle.max_files != 0 ? c.bundle.max_files : kDefaultBundleFiles;
    // Zero stands for not set. The default is capped by the cache, so a cache of 256 MiB gives
    // bundles of 256 MiB and one of 4 GiB gives 1 GiB; without the cap, a small cache would fail
    // the size check below on a default. Negative values count as set and are refused there.
    const std::int64_t size =
        c.bundle.max_size != 0 ? c.bundle.max_size : std::min(c.cache.max_size, kGiB);
    if (files < 1 || files > kMaxBundleFiles || size < 1 || size > kMaxBytes ||
        size > c.cache.max_size) {
      return base::Fail(fail("bundle limits must fit 1..4096 files and the enabled cache capacity"));
    }
    rt.BundleMaxFiles = files;
    rt.BundleMaxSize = size;
  } else if (c.bundle.max_files != 0 || c.bundle.max_size != 0) {
    return base::Fail(fail("bundle downloads require the public leaf cache"));
  }

  if (!c.intake_root.empty()) {
    if (!base::IsAbsolute(c.intake_root)) return base::Fail(fail("intake_root must be absolute"));
    const std::string intake = base::CleanPath(c.intake_root);
    // Both sides are normalised, so different spellings of one path do not slip past the
    // comparison.
    if (cached && intake == base::CleanPath(c.cache.root)) {
      return base::Fail(fail("intake_root must not share the public leaf cache"));
    }
    const std::int64_t upload = c.max_upload_size != 0 ? c.max_upload_size : kGiB;
    if (upload < 1 || upload > kMaxBytes) return base::Fail(fail("max_upload_size is out of range"));
    if (prepare) {
      // The upload reaper works in the quarantine through its group.
      if (auto made = makeDirs(c.intake_root, 0770); !made) {
        return base::Fail(made.error().wrap("intake root"));
      }
    }
    if (c.max_uploads_per_channel < 0 || c.max_uploads_per_channel > kMaxUploadsPerChannel) {
      return base::Fail(fail("max_uploads_per_channel is out of range"));
    }
    // Compared with the effective upload limit, default included: with max_upload_size left out, a
    // quarantine of 500 MiB is refused because one upload may take 1 GiB. A negative value fails
    // here too, since upload is at least 1.
    if (c.max_quarantine_size != 0 && c.max_quarantine_size < upload) {
      return base::Fail(fail("max_quarantine_size must be at least max_upload_size"));
    }
    rt.IntakeRoot = intake;
    rt.MaxUploadBytes = upload;
    // Filled in while still mutable, then moved into a pointer to const, so users of the Runtime
    // cannot change the limits through it.
    auto store = std::make_shared<intake::Store>();
    store->Root = intake;
    store->MaxBytes = upload;
    store->MaxUploadsPerChannel = c.max_uploads_per_channel;
    store->MaxQuarantineBytes = c.max_quarantine_size;
    rt.Intake = std::move(store);
  } else if (c.max_upload_size != 0 || c.max_uploads_per_channel != 0 ||
             c.max_quarantine_size != 0) {
    return base::Fail(fail(
        "max_upload_size, max_uploads_per_channel and max_quarantine_size require intake_root"));
  }
  // Built once every check has passed, and it needs the CacheTTL settled above.
  if (cached) {
    rt.Store =
        std::make_shared<cache::Store>(cache::Config{c.cache.root, rt.CacheTTL, c.cache.max_size});
  }
  return rt;
}

// The order of the entries is part of the result, so a new path needs a deliberate place. The two
// directories are normalised, whereas socket addresses appear exactly as configured.
std::vector<std::string> SandboxPaths(const Runtime& runtime) {
  const Config& c = runtime.Config;
  std::vector<std::string> paths;
  if (!c.abuse.signal_socket.empty()) paths.push_back(c.abuse.signal_socket);
  if (c.cache.enabled) paths.push_back(base::CleanPath(c.cache.root));
  if (c.fastcgi.network == "unix") paths.push_back(c.fastcgi.address);
  // load accepts nothing but unix here, so a Runtime made by it contributes this address in every
  // case, while the fastcgi address is left out when it is TCP.
  if (c.backchannel.network == "unix") paths.push_back(c.backchannel.address);
  if (!c.intake_root.empty()) paths.push_back(base::CleanPath(c.intake_root));
  return paths;
}

}  // namespace torvex::publicshares::linkservice
