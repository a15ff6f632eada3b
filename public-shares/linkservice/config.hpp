// The link service's configuration file "torvex.public-links/v1" and what
// loading it makes: the ready runtime of the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json_record.hpp"
#include "public-shares/abuse/guard.hpp"
#include "public-shares/backchannel/unix_dialer.hpp"
#include "public-shares/cache/store.hpp"
#include "public-shares/intake/store.hpp"

namespace torvex::publicshares::linkservice {

inline constexpr char kConfigSchema[] = "torvex.public-links/v1";
inline constexpr char kDefaultConfigPath[] = "/etc/torvex/public-links.json";
inline constexpr std::size_t kConfigLimit = 65536;

struct AbuseConfig {
  std::vector<std::string> trusted_proxies;
  std::string signal_socket;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("trusted_proxies", &AbuseConfig::trusted_proxies),
                      Member("signal_socket", &AbuseConfig::signal_socket)};
  }
};

struct FastCGIConfig {
  std::string network;
  std::string address;
  std::string socket_group;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("network", &FastCGIConfig::network),
                      Member("address", &FastCGIConfig::address),
                      Member("socket_group", &FastCGIConfig::socket_group)};
  }
};

struct BackchannelConfig {
  std::string network;
  std::string address;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("network", &BackchannelConfig::network),
                      Member("address", &BackchannelConfig::address)};
  }
};

struct CacheConfig {
  bool enabled = false;
  std::string root;
  std::string ttl;
  std::int64_t max_size = 0;
  std::string cleanup_interval;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("enabled", &CacheConfig::enabled), Member("root", &CacheConfig::root),
                      Member("ttl", &CacheConfig::ttl), Member("max_size", &CacheConfig::max_size),
                      Member("cleanup_interval", &CacheConfig::cleanup_interval)};
  }
};

struct BundleConfig {
  std::int64_t max_files = 0;
  std::int64_t max_size = 0;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("max_files", &BundleConfig::max_files),
                      Member("max_size", &BundleConfig::max_size)};
  }
};

struct Config {
  std::string schema;
  AbuseConfig abuse;
  FastCGIConfig fastcgi;
  BackchannelConfig backchannel;
  std::string visit_key_file;
  CacheConfig cache;
  BundleConfig bundle;
  std::string intake_root;
  std::int64_t max_upload_size = 0;
  std::int64_t max_uploads_per_channel = 0;
  std::int64_t max_quarantine_size = 0;
  bool demo = false;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &Config::schema),
                      Member("abuse", &Config::abuse),
                      Member("fastcgi", &Config::fastcgi),
                      Member("backchannel", &Config::backchannel),
                      Member("visit_key_file", &Config::visit_key_file),
                      Member("cache", &Config::cache),
                      Member("bundle", &Config::bundle),
                      Member("intake_root", &Config::intake_root),
                      Member("max_upload_size", &Config::max_upload_size),
                      Member("max_uploads_per_channel", &Config::max_uploads_per_channel),
                      Member("max_quarantine_size", &Config::max_quarantine_size),
                      Member("demo", &Config::demo)};
  }
};

// The validated configuration, made only by load.
struct Runtime {
  backchannel::DialFunc Dial;
  std::shared_ptr<abuse::Guard> Abuse;
  base::Duration CleanupInterval{};
  linkservice::Config Config;
  std::string VisitKey;
  base::Duration CacheTTL{};
  // The leaf cache; absent when the cache is disabled.
  std::shared_ptr<cache::Store> Store;
  std::int64_t BundleMaxFiles = 0;
  std::int64_t BundleMaxSize = 0;
  // Where uploads land, normalised; empty when uploads are disabled.
  std::string IntakeRoot;
  std::int64_t MaxUploadBytes = 0;
  // The intake store over IntakeRoot; absent when uploads are disabled.
  std::shared_ptr<const intake::Store> Intake;
};

// The one JSON value of a configuration file's bytes, unknown keys
// refused; anything after it is "public links config contains trailing
// JSON".
base::Result<Config> DecodeConfig(std::string_view text);

// Reads and checks the configuration file at `path`. With `prepare` (the
// service) the cache root and the intake root are created when missing.
base::Result<Runtime> load(const std::string& path, bool prepare);

// The endpoint check of one listener or peer: "network must be unix or
// tcp", "unix address must be absolute", "tcp address is invalid", "tcp
// port is invalid", or `not_loopback` for a TCP host that is not a literal
// loopback address.
base::Error checkEndpoint(std::string_view network, std::string_view address,
                          std::string_view not_loopback);

// Every path the service uses, in the order of its sandbox profile.
std::vector<std::string> SandboxPaths(const Runtime& runtime);

}  // namespace torvex::publicshares::linkservice
