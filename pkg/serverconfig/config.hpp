// The server configuration /etc/torvex/server.json: the file's record, the
// loaded and checked configuration, and its loader.
//
// Every server program loads the file through LoadFor, naming in a mask
// the secrets it needs read and the optional checks it needs run:
//
//   base::Result<serverconfig::Config> cfg =
//       serverconfig::LoadFor(serverconfig::kDefaultPath, SecretOTP | SecretActivation);
//
// Nothing is cached: each call reads and checks the file anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/activation/config.hpp"
#include "pkg/onboarding/options.hpp"
#include "pkg/realmbranding/branding.hpp"
#include "pkg/smtpsubmit/config.hpp"
#include "pkg/sshkey/private_key.hpp"

namespace torvex::serverconfig {

inline constexpr std::string_view kDefaultPath = "/etc/torvex/server.json";
inline constexpr std::string_view kSchema = "torvex.server-toolchain/v2";

// What a caller asks the loader to read and check beyond the common checks.
using Secrets = std::uint8_t;
inline constexpr Secrets SecretOTP = 1;            // the one-time-code pepper
inline constexpr Secrets SecretSMTP = 2;           // SMTP password, trust roots, operator branding
inline constexpr Secrets SecretWorker = 4;         // the worker's Ed25519 private key
inline constexpr Secrets SecretWorkerPublic = 8;   // the worker's Ed25519 public key
inline constexpr Secrets SecretActivation = 16;    // activation settings, svn and svnserve
inline constexpr Secrets SecretPublicShares = 32;  // the public share proof key, when enabled

inline constexpr std::int64_t DemoRealmQuota = 1073741824;  // 1 GiB
inline constexpr base::Duration DemoAddressBlock = std::chrono::hours(24);
inline constexpr base::Duration MaxDemoRealmTTL = std::chrono::hours(2);

// Section `activation`.
struct ActivationFile {
  std::string Root;
  std::string SessionRoot;
  std::string AuthorizedKeysFile;
  std::string AuthzFile;
  std::string ServiceWorkingCopy;
  std::string ServiceRepository;
  std::string RepositoryName;
  std::string ClientEntryPath;
  std::string MobileEntryPath;
  std::string SVNBinary;
  std::string SVNServeBinary;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using F = ActivationFile;
    return std::tuple{Member("root", &F::Root),
                      Member("session_root", &F::SessionRoot, kOmitEmpty),
                      Member("authorized_keys_file", &F::AuthorizedKeysFile),
                      Member("authz_file", &F::AuthzFile),
                      Member("service_working_copy", &F::ServiceWorkingCopy),
                      Member("service_repository", &F::ServiceRepository),
                      Member("repository_name", &F::RepositoryName),
                      Member("client_entry_path", &F::ClientEntryPath),
                      Member("mobile_entry_path", &F::MobileEntryPath, kOmitEmpty),
                      Member("svn_binary", &F::SVNBinary),
                      Member("svnserve_binary", &F::SVNServeBinary)};
  }
  friend bool operator==(const ActivationFile&, const ActivationFile&) = default;
};

// Section `repositories`.
struct RepositoryFile {
  std::string Root;
  std::string ResultsRoot;
  std::string VadirRoot;
  std::string DataAuthzFile;
  std::string SVNAdminBinary;
  std::string SVNLookBinary;
  std::string SVNDumpFilterBinary;
  std::string URLPrefix;
  std::string DeletionArchiveRoot;
  std::string RotationArchiveRoot;
  std::string LoadSpoolRoot;
  std::int64_t MaxDumpSize = 0;  // 0: no limit
  std::optional<std::int64_t> DeletionRetentionDays;
  std::string RecoveryAdminContact;
  std::optional<std::int64_t> DataErasureMaxDays;

  // The cleaned vadir_root, else `vadir` under the results root.
  [[nodiscard]] std::string EffectiveVadirRoot() const;
  // The cleaned load_spool_root, else `load-spool` under the results root.
  [[nodiscard]] std::string EffectiveLoadSpoolRoot() const;
  // svnlook_binary unchanged, else `svnlook` beside svnadmin_binary, else empty.
  [[nodiscard]] std::string EffectiveSVNLookBinary() const;
  // svndumpfilter_binary unchanged, else beside svnadmin_binary, else empty.
  [[nodiscard]] std::string EffectiveSVNDumpFilterBinary() const;
  // `svnmucc` beside svnadmin_binary, else empty.
  [[nodiscard]] std::string EffectiveSVNMuccBinary() const;
  // deletion_retention_days, else 30.
  [[nodiscard]] std::int64_t EffectiveDeletionRetentionDays() const;
  // data_erasure_max_days, else 90.
  [[nodiscard]] std::int64_t EffectiveDataErasureMaxDays() const;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using F = RepositoryFile;
    return std::tuple{Member("root", &F::Root, kOmitEmpty),
                      Member("results_root", &F::ResultsRoot, kOmitEmpty),
                      Member("vadir_root", &F::VadirRoot, kOmitEmpty),
                      Member("data_authz_file", &F::DataAuthzFile, kOmitEmpty),
                      Member("svnadmin_binary", &F::SVNAdminBinary, kOmitEmpty),
                      Member("svnlook_binary", &F::SVNLookBinary, kOmitEmpty),
                      Member("svndumpfilter_binary", &F::SVNDumpFilterBinary, kOmitEmpty),
                      Member("url_prefix", &F::URLPrefix, kOmitEmpty),
                      Member("deletion_archive_root", &F::DeletionArchiveRoot, kOmitEmpty),
                      Member("rotation_archive_root", &F::RotationArchiveRoot, kOmitEmpty),
                      Member("load_spool_root", &F::LoadSpoolRoot, kOmitEmpty),
                      Member("max_dump_size", &F::MaxDumpSize, kOmitEmpty),
                      Member("deletion_retention_days", &F::DeletionRetentionDays, kOmitEmpty),
                      Member("recovery_admin_contact", &F::RecoveryAdminContact),
                      Member("data_erasure_max_days", &F::DataErasureMaxDays, kOmitEmpty)};
  }
  friend bool operator==(const RepositoryFile&, const RepositoryFile&) = default;
};

// Section `invitation`: written into every invitation.
struct InvitationFile {
  std::string ServerID;
  std::string ServerAddress;
  std::string KnownHost;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using F = InvitationFile;
    return std::tuple{Member("server_id", &F::ServerID, kOmitEmpty),
                      Member("server_address", &F::ServerAddress, kOmitEmpty),
                      Member("known_host", &F::KnownHost, kOmitEmpty)};
  }
  friend bool operator==(const InvitationFile&, const InvitationFile&) = default;
};

// Section `smtp`.
struct SMTPFile {
  std::string Address;
  std::string ServerName;
  std::string ClientName;
  std::string From;
  std::string MessageIDDomain;
  std::string Username;
  std::string PasswordFile;
  std::string TLS;
  std::string CAFile;
  std::string ConnectTimeout;
  std::string CommandTimeout;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using F = SMTPFile;
    return std::tuple{Member("address", &F::Address),
                      Member("server_name", &F::ServerName, kOmitEmpty),
                      Member("client_name", &F::ClientName, kOmitEmpty),
                      Member("from", &F::From),
                      Member("message_id_domain", &F::MessageIDDomain),
                      Member("username", &F::Username, kOmitEmpty),
                      Member("password_file", &F::PasswordFile, kOmitEmpty),
                      Member("tls", &F::TLS),
                      Member("ca_file", &F::CAFile, kOmitEmpty),
                      Member("connect_timeout", &F::ConnectTimeout, kOmitEmpty),
                      Member("command_timeout", &F::CommandTimeout, kOmitEmpty)};
  }
  friend bool operator==(const SMTPFile&, const SMTPFile&) = default;
};

// Section `public_shares`; only `enabled` is looked at while it is false.
struct PublicSharesFile {
  std::string CleanupInterval;
  bool Enabled = false;
  std::string BaseURL;
  std::string StateRoot;
  std::string ZizuzKeyFile;
  std::string AuthorityStagingRoot;
  std::string BackchannelNetwork;
  std::string BackchannelAddress;
  std::string BackchannelSocketGroup;
  std::int64_t MaxSize = 0;
  std::int64_t MaxChannelsPerRealm = 0;
  bool PasswordRequired = false;
  std::int64_t RecipientOTPSendsPerInvitation = 0;
  std::int64_t RecipientOTPSendsPerChannel = 0;

  // The cleaned state_root, else `public-shares` under `results_root`.
  [[nodiscard]] std::string EffectiveStateRoot(std::string_view results_root) const;
  // The cleaned authority_staging_root, else "/var/torvex-downloads/authority".
  [[nodiscard]] std::string EffectiveAuthorityStagingRoot() const;
  // max_size, else 1 GiB.
  [[nodiscard]] std::int64_t EffectiveMaxLeafSize() const;
  // max_channels_per_realm, else 128.
  [[nodiscard]] std::int64_t EffectiveMaxChannelsPerRealm() const;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using F = PublicSharesFile;
    return std::tuple{
        Member("cleanup_interval", &F::CleanupInterval, kOmitEmpty),
        Member("enabled", &F::Enabled, kOmitEmpty),
        Member("base_url", &F::BaseURL, kOmitEmpty),
        Member("state_root", &F::StateRoot, kOmitEmpty),
        Member("zizuz_key_file", &F::ZizuzKeyFile, kOmitEmpty),
        Member("authority_staging_root", &F::AuthorityStagingRoot, kOmitEmpty),
        Member("backchannel_network", &F::BackchannelNetwork, kOmitEmpty),
        Member("backchannel_address", &F::BackchannelAddress, kOmitEmpty),
        Member("backchannel_socket_group", &F::BackchannelSocketGroup, kOmitEmpty),
        Member("max_size", &F::MaxSize, kOmitEmpty),
        Member("max_channels_per_realm", &F::MaxChannelsPerRealm, kOmitEmpty),
        Member("password_required", &F::PasswordRequired, kOmitEmpty),
        Member("recipient_otp_sends_per_invitation", &F::RecipientOTPSendsPerInvitation,
               kOmitEmpty),
        Member("recipient_otp_sends_per_channel", &F::RecipientOTPSendsPerChannel, kOmitEmpty)};
  }
  friend bool operator==(const PublicSharesFile&, const PublicSharesFile&) = default;
};

// Section `upload`: uploads are on exactly when intake_root is set.
struct UploadFile {
  std::int64_t MaxTrashSize = 0;  // 0: no limit
  std::string IntakeRoot;
  std::string TrashRoot;
  std::vector<std::string> AVCommand;

  // The cleaned trash_root, else `upload-reject` under `results_root`, else
  // empty without a results root.
  [[nodiscard]] std::string EffectiveTrashRoot(std::string_view results_root) const;
  [[nodiscard]] bool Enabled() const { return !IntakeRoot.empty(); }

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using F = UploadFile;
    return std::tuple{Member("max_trash_size", &F::MaxTrashSize, kOmitEmpty),
                      Member("intake_root", &F::IntakeRoot, kOmitEmpty),
                      Member("trash_root", &F::TrashRoot, kOmitEmpty),
                      Member("av_command", &F::AVCommand, kOmitEmpty)};
  }
  friend bool operator==(const UploadFile&, const UploadFile&) = default;
};

// Section `mobile`.
struct MobileFile {
  std::string TempRoot;
  std::int64_t MaxDownloadSize = 0;
  std::int64_t MaxReadSpoolSize = 0;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using F = MobileFile;
    return std::tuple{Member("temp_root", &F::TempRoot, kOmitEmpty),
                      Member("max_download_size", &F::MaxDownloadSize, kOmitEmpty),
                      Member("max_read_spool_size", &F::MaxReadSpoolSize, kOmitEmpty)};
  }
  friend bool operator==(const MobileFile&, const MobileFile&) = default;
};

// Section `operator_branding`.
struct OperatorBrandingFile {
  std::string LeadingColor;
  std::string LogoFile;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using F = OperatorBrandingFile;
    return std::tuple{Member("leading_color", &F::LeadingColor, kOmitEmpty),
                      Member("logo_file", &F::LogoFile, kOmitEmpty)};
  }
  friend bool operator==(const OperatorBrandingFile&, const OperatorBrandingFile&) = default;
};

// Section `demo`: its presence turns demo realms on.
struct DemoFile {
  std::string RealmTTL;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("realm_ttl", &DemoFile::RealmTTL)};
  }
  friend bool operator==(const DemoFile&, const DemoFile&) = default;
};

// The whole file, schema "torvex.server-toolchain/v2".
struct File {
  std::string Schema;
  std::string DisplayName;
  std::string Root;
  std::string OTPPepperFile;
  std::string OperationTTL;
  std::int64_t OTPAttempts = 0;
  std::uint16_t ReversePortFirst = 0;
  std::uint16_t ReversePortLast = 0;
  std::string WorkerPrivateKeyFile;
  std::string WorkerPublicKeyFile;
  ActivationFile Activation;
  RepositoryFile Repositories;
  InvitationFile Invitation;
  SMTPFile SMTP;
  PublicSharesFile PublicShares;
  UploadFile Upload;
  MobileFile Mobile;
  OperatorBrandingFile OperatorBranding;
  std::optional<DemoFile> Demo;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("schema", &File::Schema),
                      Member("display_name", &File::DisplayName),
                      Member("root", &File::Root),
                      Member("otp_pepper_file", &File::OTPPepperFile),
                      Member("operation_ttl", &File::OperationTTL),
                      Member("otp_attempts", &File::OTPAttempts),
                      Member("reverse_port_first", &File::ReversePortFirst),
                      Member("reverse_port_last", &File::ReversePortLast),
                      Member("worker_private_key_file", &File::WorkerPrivateKeyFile, kOmitEmpty),
                      Member("worker_public_key_file", &File::WorkerPublicKeyFile, kOmitEmpty),
                      Member("activation", &File::Activation),
                      Member("repositories", &File::Repositories),
                      Member("invitation", &File::Invitation),
                      Member("smtp", &File::SMTP),
                      Member("public_shares", &File::PublicShares),
                      Member("upload", &File::Upload),
                      Member("mobile", &File::Mobile),
                      Member("operator_branding", &File::OperatorBranding),
                      Member("demo", &File::Demo, kOmitEmpty)};
  }
  friend bool operator==(const File&, const File&) = default;
};

// Demo realms: their life time and the fixed quota and address block.
struct DemoPolicy {
  bool Enabled = false;
  base::Duration RealmTTL{};
  std::int64_t RealmQuota = 0;
  base::Duration AddressBlock{};

  // True when demo realms are on and `now` is not before `activatedAt`
  // plus RealmTTL: a realm expires at the exact instant its life ends.
  [[nodiscard]] bool Expired(base::Time activatedAt, base::Time now) const;

  friend bool operator==(const DemoPolicy&, const DemoPolicy&) = default;
};

// The loaded and checked configuration.
struct Config {
  std::string Path;  // the path that was loaded
  std::string ServerID;
  std::string ServerDisplayName;
  std::string Root;  // the onboarding root, cleaned
  std::string OTPPepperFile;
  // OTPPepper only with SecretOTP; clock, random source, port allocator and
  // MobilePairingTTL left for the store's defaults.
  onboarding::Options Onboarding;
  // Password and RootCAs only with SecretSMTP.
  smtpsubmit::Config SMTP;
  std::string SMTPFrom;         // canonical form
  std::string MessageIDDomain;  // trimmed, lower case
  std::string SMTPPasswordFile;
  std::string SMTPCAFile;
  std::string WorkerPrivateKeyFile;
  std::string WorkerPublicKeyFile;
  // With SecretWorkerPublic: "ssh-ed25519 <base64>", no comment.
  std::string WorkerPublicKey;
  // With SecretWorker: the worker's signing key.
  std::optional<sshkey::PrivateKey> WorkerSigner;
  activation::Config Activation;
  // As written, but a blank recovery_admin_contact replaced by smtp.from.
  RepositoryFile Repositories;
  InvitationFile Invitation;
  PublicSharesFile PublicShares;
  // With SecretPublicShares while public shares are enabled.
  std::string PublicShareZizuzKey;
  UploadFile Upload;
  MobileFile Mobile;
  // With SecretSMTP: the resolved operator branding.
  realmbranding::Branding OperatorBranding;
  DemoPolicy Demo;
};

// Loads and checks the configuration at `path` (absolute), reading the
// secrets `secrets` names. The first failure is returned; nothing is
// written or cached.
base::Result<Config> LoadFor(std::string_view path, Secrets secrets);

}  // namespace torvex::serverconfig
