/*
 * Turns the server's JSON configuration file into a checked Config. LoadFor passes to load, which
 * reads the file under a size limit, decodes it strictly, checks paths and the invitation profile,
 * and then reads just those secret files whose bits are set in the Secrets mask. The values are
 * copied into Config and judged once more by section validators, which return an empty Error on
 * success. Secrets that were not asked for stay empty in the result, while the settings around
 * them are still checked, with placeholders where a validator insists on a value.
 */
#include "pkg/serverconfig/config.hpp"

#include <fcntl.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/onboarding/branding.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/onboarding/invitation.hpp"
#include "pkg/repositoryurl/prefix.hpp"
#include "pkg/serverconfig/origin.hpp"
#include "pkg/serverconfig/secret.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "public-shares/storage/maintenance.hpp"

namespace torvex::serverconfig {

using base::CleanPath;
using base::DirPath;
using base::IsAbsolute;
using base::JoinPath;

using base::ToLower;
using base::TrimSpace;

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The byte limits are read with one byte to spare: a file of 65536 bytes passes, while one of
// 65537 shows itself as too large instead of being cut off unnoticed.
constexpr std::size_t kMaxConfigBytes = 65536;
constexpr std::size_t kMaxWorkerPublicKeyBytes = 16384;
// Counted after decoding; 32 bytes take 44 characters of padded base64.
constexpr std::size_t kMinKeyBytes = 32;
constexpr std::int64_t kMaxLeafSize = 1099511627776;  // 1 TiB
// The error texts below spell out this limit and the ones around it as plain numbers, so a change
// here needs the same change there.
constexpr std::int64_t kMaxChannelsPerRealm = 100000;
constexpr std::int64_t kMaxOTPSendsPerInvitation = 1000;
constexpr std::int64_t kMaxOTPSendsPerChannel = 100000;
constexpr std::int64_t kMaxDataErasureDays = 3650;
constexpr base::Duration kMinDemoRealmTTL = minutes(1);

// Unpadded base64url of 32 zero bytes: the token form an invitation needs.
constexpr std::string_view kPlaceholderToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// Stands in for the SMTP password that only SecretSMTP reads, so that the
// client's settings check can still judge the rest.
constexpr std::string_view kPlaceholderPassword = "unread-password";
// A logo source above this is refused by PrepareLogo; reading more is waste.
constexpr std::size_t kLogoReadLimit = realmbranding::kMaxLogoSourceBytes + 1;

using base::IsBlank;

// An absolute directory of its own: not "/" and no byte that would break
// the lines it is written into.
bool IsDedicatedDirectory(std::string_view path) {
  using namespace std::string_view_literals;
  // The sv suffix matters: as a plain C string the set would end at its leading NUL and match
  // nothing. The root test looks at the cleaned path rather than the text as written.
  return IsAbsolute(path) && CleanPath(path) != "/" &&
         path.find_first_of("\0\r\n"sv) == std::string_view::npos;
}

// Blank text selects the fallback, but an explicit zero such as "0s" is an error and does not mean
// the default. The message names no setting; the caller puts the name in front.
base::Result<base::Duration> optionalDuration(std::string_view value, base::Duration fallback) {
  if (IsBlank(value)) return fallback;
  base::Result<base::Duration> d = base::ParseDuration(value);
  if (!d || *d <= base::Duration::zero()) {
    return base::Fail(base::Error::New("must be a positive duration"));
  }
  return *d;
}

// Standard padded base64 of at least 32 bytes. Line breaks inside are
// skipped, as base64 tools wrap their output (`openssl rand -base64 64`).
bool DecodeKey(std::string_view text, std::string& out) {
  // Only CR and LF are dropped; any other stray character is left for the decoder to judge. out is
  // written only on success, so a failed call leaves the caller's value as it was.
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') joined += c;
  }
  base::Result<std::string> raw = base::Base64Decode(joined);
  if (!raw || raw->size() < kMinKeyBytes) return false;
  out = *std::move(raw);
  return true;
}

// Without a demo section the default DemoPolicy is returned and nothing else is checked. With one,
// the quota and address block come from constants; the file sets only the lifetime.
base::Result<DemoPolicy> resolveDemo(const File& file) {
  if (!file.Demo) return DemoPolicy{};
  base::Result<base::Duration> ttl = base::ParseDuration(TrimSpace(file.Demo->RealmTTL));
  if (!ttl || *ttl < kMinDemoRealmTTL || *ttl > MaxDemoRealmTTL) {
    return base::Fail(base::Errorf("demo realm_ttl must be a duration from 1m to {}",
                                   base::FormatDuration(MaxDemoRealmTTL)));
  }
  // The setting must be written out as 0: an unset optional also differs from 0 and is refused.
  if (file.Repositories.DeletionRetentionDays != 0) {
    return base::Fail(
        base::Error::New("demo requires repositories deletion_retention_days set to 0"));
  }
  return DemoPolicy{.Enabled = true,
                    .RealmTTL = *ttl,
                    .RealmQuota = DemoRealmQuota,
                    .AddressBlock = DemoAddressBlock};
}

// Decides by file name alone, not by content. Only the last path component is searched for a dot,
// so "/etc/logo.d/mark" has no extension and is refused, while "/etc/Mark.JPG" is lowered to
// ".jpg" and gives JPEG. Without a slash, rfind returns npos, and adding 1 wraps to 0, which keeps
// the whole name.
base::Result<std::string> operatorLogoMediaType(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : ToLower(name.substr(dot));
  if (ext == ".png") return std::string(realmbranding::kMediaTypePNG);
  if (ext == ".jpg" || ext == ".jpeg") return std::string(realmbranding::kMediaTypeJPEG);
  return base::Fail(base::Error::New("logo_file must be .png, .jpg or .jpeg"));
}

base::Result<realmbranding::Branding> resolveOperatorBranding(const OperatorBrandingFile& section) {
  if (section.LogoFile.empty()) {
    // No logo means the default branding, with only its colour replaced if one is configured.
    // Normalize still runs, so a bad colour can be reported on this path too.
    realmbranding::Branding branding = onboarding::defaultBranding();
    if (!section.LeadingColor.empty()) branding.leading_color = section.LeadingColor;
    return realmbranding::Normalize(branding);
  }
  if (!IsAbsolute(section.LogoFile)) {
    return base::Fail(base::Error::New("logo_file must be absolute"));
  }
  if (base::Error err = requireRegularNotWritable(section.LogoFile)) {
    return base::Fail(base::Wrapf(err, "logo_file: {}"));
  }
  base::Result<std::string> media_type = operatorLogoMediaType(section.LogoFile);
  if (!media_type) return base::Fail(media_type.error());
  // The limit is one byte above what PrepareLogo accepts, so an oversized logo arrives there as
  // oversized and is not silently cut to a permitted length.
  base::Result<std::string> logo =
      ReadCheckedFile(section.LogoFile, kLogoReadLimit, CheckRegularNotWritable);
  if (!logo) return base::Fail(base::Wrapf(logo.error(), "logo_file: {}"));
  return realmbranding::PrepareLogo(section.LeadingColor, *media_type, *logo);
}

// An empty intake_root means that uploads are not configured, which is accepted only if
// trash_root, av_command and max_trash_size are unset as well. A leftover in one of them gives the
// intake_root error, because that is the setting missing.
base::Error validateUpload(const UploadFile& upload, std::string_view results_root) {
  if (upload.MaxTrashSize < 0) {
    return base::Error::New("upload max_trash_size must not be negative");
  }
  const base::Error not_absolute = base::Error::New("upload intake_root must be an absolute path");
  if (upload.IntakeRoot.empty()) {
    if (upload.TrashRoot.empty() && upload.AVCommand.empty() && upload.MaxTrashSize == 0) {
      return {};
    }
    return not_absolute;
  }
  if (!IsAbsolute(upload.IntakeRoot)) return not_absolute;
  // The effective root is judged, not the raw setting, so a value derived from results_root has to
  // be absolute too.
  const std::string trash_root = upload.EffectiveTrashRoot(results_root);
  if (!IsAbsolute(trash_root)) {
    return base::Error::New("upload trash_root must be an absolute path");
  }
  // Only the intake side is cleaned here, so "/srv/in/" is compared as "/srv/in"; the comparison
  // counts on EffectiveTrashRoot giving a path in the same form.
  if (CleanPath(upload.IntakeRoot) == trash_root) {
    return base::Error::New("upload intake_root and trash_root must differ");
  }
  // Only the program is checked; the remaining elements are its arguments. The empty test has to
  // come first because front() needs an element.
  if (!upload.AVCommand.empty() && !IsAbsolute(upload.AVCommand.front())) {
    return base::Error::New("upload av_command must be an absolute executable");
  }
  return {};
}

// A disabled section is skipped whole, so wrong values in it come to light only once it is
// enabled.
base::Error validatePublicShares(std::string_view results_root, const PublicSharesFile& shares) {
  if (!shares.Enabled) return {};
  if (base::Result<base::Duration> interval =
          publicshares::storage::CleanupInterval(shares.CleanupInterval);
      !interval) {
    return base::Wrapf(interval.error(), "public_shares: {}");
  }
  if (!IsHTTPSOrigin(shares.BaseURL)) {
    return base::Error::New("public_shares base_url must be an HTTPS origin");
  }
  if (!IsAbsolute(shares.EffectiveStateRoot(results_root)) || !IsAbsolute(shares.ZizuzKeyFile) ||
      !IsAbsolute(shares.EffectiveAuthorityStagingRoot())) {
    return base::Error::New("public_shares state, zizuz key and staging paths must be absolute");
  }
  // The raw value is tested for a minus sign and the effective one for the ceiling. Zero passes
  // the first test and is then judged by the size that EffectiveMaxLeafSize gives for it. The
  // channel limit below works the same way.
  if (shares.MaxSize < 0 || shares.EffectiveMaxLeafSize() > kMaxLeafSize) {
    return base::Error::New("public_shares max_size must be positive and at most 1 TiB");
  }
  if (shares.MaxChannelsPerRealm < 0 ||
      shares.EffectiveMaxChannelsPerRealm() > kMaxChannelsPerRealm) {
    return base::Error::New("public_shares max_channels_per_realm must be 1 to 100000");
  }
  // These two limits have no effective form here: the raw numbers are checked, and zero is
  // allowed.
  if (shares.RecipientOTPSendsPerInvitation < 0 ||
      shares.RecipientOTPSendsPerInvitation > kMaxOTPSendsPerInvitation ||
      shares.RecipientOTPSendsPerChannel < 0 ||
      shares.RecipientOTPSendsPerChannel > kMaxOTPSendsPerChannel) {
    return base::Error::New(
        "public_shares recipient_otp_sends_per_invitation must be 0 to 1000 and "
        "recipient_otp_sends_per_channel 0 to 100000");
  }
  if (shares.BackchannelNetwork != "unix") {
    return base::Error::New(
        "public_shares backchannel requires unix; migrate TCP to OpenSSH Unix socket forwarding");
  }
  if (!IsAbsolute(shares.BackchannelAddress)) {
    return base::Error::New("public_shares unix backchannel address must be absolute");
  }
  return {};
}

// Unset paths and an unset retention pass; a value is judged only when given. The erasure limit is
// the exception: its effective value is tested, so a default must lie within 1 to 3650 as well.
base::Error ValidateRepositories(const RepositoryFile& repos) {
  if (repos.DeletionRetentionDays && *repos.DeletionRetentionDays < 0) {
    return base::Error::New("repositories deletion_retention_days cannot be negative");
  }
  const std::int64_t erasure_days = repos.EffectiveDataErasureMaxDays();
  if (erasure_days < 1 || erasure_days > kMaxDataErasureDays) {
    return base::Error::New("repositories data_erasure_max_days must be between 1 and 3650");
  }
  if (!repos.DeletionArchiveRoot.empty() && !IsAbsolute(repos.DeletionArchiveRoot)) {
    return base::Error::New("repositories deletion_archive_root must be absolute");
  }
  if (!repos.RotationArchiveRoot.empty() && !IsAbsolute(repos.RotationArchiveRoot)) {
    return base::Error::New("repositories rotation_archive_root must be absolute");
  }
  if (!repos.VadirRoot.empty() && !IsAbsolute(repos.VadirRoot)) {
    return base::Error::New("repositories vadir_root must be absolute");
  }
  // Stricter than the archive roots above: the spool must not be the root directory, nor contain
  // NUL or line breaks.
  if (!repos.LoadSpoolRoot.empty() && !IsDedicatedDirectory(repos.LoadSpoolRoot)) {
    return base::Error::New("repositories load_spool_root must be an absolute dedicated directory");
  }
  if (repos.MaxDumpSize < 0) {
    return base::Error::New("repositories max_dump_size cannot be negative");
  }
  return {};
}

// Zero passes both size checks; only negative numbers are refused. An empty temp_root is accepted
// as not set.
base::Error ValidateMobile(const MobileFile& mobile) {
  if (mobile.MaxDownloadSize < 0) {
    return base::Error::New("mobile.max_download_size must not be negative");
  }
  if (mobile.MaxReadSpoolSize < 0) {
    return base::Error::New("mobile.max_read_spool_size must not be negative");
  }
  if (!mobile.TempRoot.empty() && !IsDedicatedDirectory(mobile.TempRoot)) {
    return base::Error::New("mobile.temp_root must be an absolute dedicated directory");
  }
  return {};
}

// The domain ends up after the @ of a Message-ID, which is enclosed in angle brackets, so these
// delimiters and any blank or line break would damage the header. The caller trims and lowers the
// text first.
bool ValidMessageIDDomain(std::string_view domain) {
  return !domain.empty() && domain.find_first_of("@<>\r\n \t") == std::string_view::npos;
}

// The worker's public key as one authorized-keys line without comment.
base::Result<std::string> ReadWorkerPublicKey(const std::string& path) {
  if (path.empty()) {
    return base::Fail(base::Error::New("worker_public_key_file is required for onboarding"));
  }
  if (base::Error err = requireRegularNotWritable(path)) {
    return base::Fail(base::Wrapf(err, "worker public key: {}"));
  }
  base::Result<std::string> content =
      ReadCheckedFile(path, kMaxWorkerPublicKeyBytes + 1, CheckRegularNotWritable);
  // A failed read and an oversized file share one message. Exactly 16384 bytes is still accepted.
  if (!content || content->size() > kMaxWorkerPublicKeyBytes) {
    return base::Fail(base::Error::New("worker public key cannot be read or is oversized"));
  }
  base::Result<sshkey::ParsedAuthorizedKey> parsed =
      sshkey::ParseAuthorizedKey(TrimSpace(*content));
  // The rest must be blank, so a second key in the file is refused instead of ignored. Options are
  // refused as well, since the line returned below is rebuilt from type and key data only and
  // would drop them.
  if (!parsed || parsed->key.key_type != sshkey::kEd25519KeyType || !parsed->key.options.empty() ||
      !IsBlank(parsed->rest)) {
    return base::Fail(
        base::Error::New("worker public key must contain one Ed25519 authorized key"));
  }
  return parsed->key.key_type + " " + parsed->key.key_base64();
}

// The private key goes through readPrivateSecret, unlike the public key with its not-writable
// check. A parse failure is replaced by one fixed message that tells the operator which key form
// is wanted.
base::Result<sshkey::PrivateKey> ReadWorkerSigner(const std::string& path) {
  if (path.empty()) {
    return base::Fail(base::Error::New("worker_private_key_file is required for deploy worker"));
  }
  base::Result<std::string> content = readPrivateSecret(path);
  if (!content) return base::Fail(base::Wrapf(content.error(), "worker private key: {}"));
  base::Result<sshkey::PrivateKey> key = sshkey::ParsePrivateKey(*content);
  if (!key) {
    return base::Fail(
        base::Error::New("worker private key must be an unencrypted Ed25519 OpenSSH key"));
  }
  return key;
}

// The platform's roots (none when they cannot be loaded) and those of
// `ca_file`, which must add at least one.
base::Result<smtpsubmit::CertPool> BuildTrustRoots(const std::string& ca_file) {
  base::Result<smtpsubmit::CertPool> pool = smtpsubmit::CertPool::System();
  // Missing platform roots are not fatal: the pool starts empty and ca_file can fill it. Only a
  // failure to create even the empty pool is reported.
  if (!pool) pool = smtpsubmit::CertPool::Empty();
  if (!pool) return base::Fail(base::Wrapf(pool.error(), "SMTP CA: {}"));
  if (ca_file.empty()) return pool;
  base::Result<base::Fd> fd = base::OpenFile(ca_file, O_RDONLY);
  if (!fd) return base::Fail(base::Wrapf(fd.error(), "SMTP CA: {}"));
  // The cast gives the largest size_t, which means no read limit.
  base::Result<std::string> pem = base::ReadAll(fd->get(), static_cast<std::size_t>(-1));
  if (!pem) return base::Fail(base::Wrapf(pem.error(), "SMTP CA: {}"));
  // The call returns how many certificates it added, so a file without a usable one is an error
  // and does not quietly leave just the platform roots.
  if (pool->AppendCertsFromPEM(*pem) == 0) {
    return base::Fail(base::Error::New("SMTP ca_file contains no certificates"));
  }
  return pool;
}

// Reads, decodes and checks the configuration; every step returns at its
// first failure, so the order below decides which message a file with
// several faults gets.
base::Result<Config> load(std::string_view path_view, Secrets secrets) {
  const std::string path(path_view);
  if (!IsAbsolute(path)) {
    return base::Fail(base::Error::New("server toolchain config path must be absolute"));
  }
  if (base::Error err = requireRegularNotWritable(path)) return base::Fail(err);
  // Asks for one byte more than allowed so that the size test below can tell a full file from an
  // oversized one.
  base::Result<std::string> text =
      ReadCheckedFile(path, kMaxConfigBytes + 1, CheckRegularNotWritable);
  if (!text) return base::Fail(text.error());
  if (text->size() > kMaxConfigBytes) {
    return base::Fail(base::Error::New("server toolchain config exceeds 64 KiB"));
  }

  File file;
  // Decodes the first JSON value and returns where it ended. The tail is then inspected
  // separately, so a file holding one object followed by "{}" is refused although its first value
  // is valid.
  base::Result<std::size_t> end = base::json::DecodeFirst(*text, file, base::json::Mode::kStrict);
  if (!end) return base::Fail(base::Wrapf(end.error(), "decode server toolchain config: {}"));
  if (base::json::InspectTail(*text, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("decode server toolchain config: trailing JSON value"));
  }
  if (file.Schema != kSchema) {
    return base::Fail(
        base::Errorf("unsupported server toolchain schema {}", base::quote(file.Schema)));
  }
  // A prefix can only be judged as part of a whole URL, so a sample repository id is supplied for
  // the check.
  if (base::Error err = repositoryurl::ValidatePrefix(file.Repositories.URLPrefix,
                                                      repositoryurl::kSampleRepositoryID)) {
    return base::Fail(base::Wrapf(err, "repositories.url_prefix: {}"));
  }
  if (!IsAbsolute(file.Root)) return base::Fail(base::Error::New("root must be absolute"));
  if (!IsAbsolute(file.OTPPepperFile)) {
    return base::Fail(base::Error::New("otp_pepper_file must be absolute"));
  }
  // The worker key paths may be empty here. They become mandatory in ReadWorkerSigner and
  // ReadWorkerPublicKey, which run only when the matching secret is asked for.
  if (!file.WorkerPrivateKeyFile.empty() && !IsAbsolute(file.WorkerPrivateKeyFile)) {
    return base::Fail(base::Error::New("worker_private_key_file must be absolute"));
  }
  if (!file.WorkerPublicKeyFile.empty() && !IsAbsolute(file.WorkerPublicKeyFile)) {
    return base::Fail(base::Error::New("worker_public_key_file must be absolute"));
  }
  // The file holds only the server's part of an invitation. The placeholder token completes it so
  // that Validate can check the server id, address and host key; this object is not kept.
  const onboarding::Invitation invitation{.Schema = std::string(onboarding::kInvitationSchema),
                                          .Token = std::string(kPlaceholderToken),
                                          .ServerID = file.Invitation.ServerID,
                                          .ServerAddress = file.Invitation.ServerAddress,
                                          .KnownHost = file.Invitation.KnownHost};
  if (base::Error err = invitation.Validate()) {
    return base::Fail(base::Wrapf(err,
                                  "invitation profile: {} (the invitation block is required; it "
                                  "carries the pinned host key)"));
  }
  if (base::Error err = clientview::ValidateServerDisplayName(file.DisplayName)) {
    return base::Fail(base::Wrapf(err, "display_name: {}"));
  }

  Config cfg;
  const ActivationFile& act = file.Activation;
  // Must come before cfg.Activation is filled in, which takes the single-activation switch and the
  // realm lifetime from cfg.Demo.
  base::Result<DemoPolicy> demo = resolveDemo(file);
  if (!demo) return base::Fail(demo.error());
  cfg.Demo = *demo;
  cfg.Activation = activation::Config{.Root = act.Root,
                                      .ServerDisplayName = file.DisplayName,
                                      .SessionRoot = act.SessionRoot,
                                      .AuthorizedKeysFile = act.AuthorizedKeysFile,
                                      .AuthzFile = act.AuthzFile,
                                      .DataAuthzFile = file.Repositories.DataAuthzFile,
                                      .ServiceWorkingCopy = act.ServiceWorkingCopy,
                                      .ServiceRepository = act.ServiceRepository,
                                      .RepositoryName = act.RepositoryName,
                                      .ClientEntryPath = act.ClientEntryPath,
                                      .MobileEntryPath = act.MobileEntryPath,
                                      .SVNBinary = act.SVNBinary,
                                      .SVNServeBinary = act.SVNServeBinary,
                                      .SingleActivationPerRealm = cfg.Demo.Enabled,
                                      .DemoRealmTTL = cfg.Demo.RealmTTL};

  if ((secrets & SecretActivation) != 0) {
    // The manager is built only to have its configuration checked and is dropped at the end of the
    // if statement.
    if (base::Result<activation::Manager> m = activation::New(nullptr, cfg.Activation); !m) {
      return base::Fail(m.error());
    }
    if (base::Error err = requireRegularNotWritable(act.SVNBinary)) {
      return base::Fail(base::Wrapf(err, "activation svn_binary: {}"));
    }
    if (base::Error err = requireRegularNotWritable(act.SVNServeBinary)) {
      return base::Fail(base::Wrapf(err, "activation svnserve_binary: {}"));
    }
  }

  if ((secrets & SecretWorkerPublic) != 0) {
    base::Result<std::string> key = ReadWorkerPublicKey(file.WorkerPublicKeyFile);
    if (!key) return base::Fail(key.error());
    cfg.WorkerPublicKey = *std::move(key);
  }

  if ((secrets & SecretWorker) != 0) {
    base::Result<sshkey::PrivateKey> signer = ReadWorkerSigner(file.WorkerPrivateKeyFile);
    if (!signer) return base::Fail(signer.error());
    cfg.WorkerSigner = *std::move(signer);
  }

  // Unlike the SMTP timeouts this duration has no fallback, so it has to be given.
  base::Result<base::Duration> operation_ttl = base::ParseDuration(file.OperationTTL);
  if (!operation_ttl || *operation_ttl <= base::Duration::zero()) {
    return base::Fail(base::Error::New("operation_ttl must be a positive duration"));
  }

  // Stays empty unless SecretOTP is asked for; a caller that needs the pepper must set that bit.
  std::string pepper;
  if ((secrets & SecretOTP) != 0) {
    base::Result<std::string> content = readPrivateSecret(file.OTPPepperFile);
    if (!content) return base::Fail(base::Wrapf(content.error(), "OTP pepper: {}"));
    if (!DecodeKey(*content, pepper)) {
      return base::Fail(
          base::Error::New("OTP pepper file must contain base64 for at least 32 bytes"));
    }
  }

  const PublicSharesFile& shares = file.PublicShares;
  // Both conditions count: with public shares disabled the key file is not read even when its bit
  // is set.
  if ((secrets & SecretPublicShares) != 0 && shares.Enabled) {
    base::Result<std::string> content = readPrivateSecret(shares.ZizuzKeyFile);
    if (!content) return base::Fail(base::Wrapf(content.error(), "public share zizuz key: {}"));
    if (!DecodeKey(*content, cfg.PublicShareZizuzKey)) {
      return base::Fail(
          base::Error::New("public share zizuz key must contain base64 for at least 32 bytes"));
    }
  }

  const SMTPFile& smtp = file.SMTP;
  base::Result<base::Duration> connect_timeout =
      optionalDuration(smtp.ConnectTimeout, smtpsubmit::kDefaultConnectTimeout);
  if (!connect_timeout) {
    return base::Fail(base::Wrapf(connect_timeout.error(), "SMTP connect_timeout: {}"));
  }
  base::Result<base::Duration> command_timeout =
      optionalDuration(smtp.CommandTimeout, smtpsubmit::kDefaultCommandTimeout);
  if (!command_timeout) {
    return base::Fail(base::Wrapf(command_timeout.error(), "SMTP command_timeout: {}"));
  }
  // The canonical form goes into cfg.SMTPFrom, while smtp.From keeps the text as configured.
  base::Result<std::string> from = onboarding::canonicalEmail(smtp.From);
  if (!from) return base::Fail(base::Wrapf(from.error(), "SMTP from: {}"));

  std::string password;
  // Username and password_file go together or are both absent. An empty password_file is not
  // absolute, so a lone username fails in the same test as a relative path. The pairing is checked
  // even when the password itself is not read.
  if (!smtp.Username.empty() || !smtp.PasswordFile.empty()) {
    if (smtp.Username.empty() || !IsAbsolute(smtp.PasswordFile)) {
      return base::Fail(
          base::Error::New("SMTP username requires an absolute password_file and vice versa"));
    }
    if ((secrets & SecretSMTP) != 0) {
      base::Result<std::string> content = readPrivateSecret(smtp.PasswordFile);
      if (!content) return base::Fail(base::Wrapf(content.error(), "SMTP password: {}"));
      password = *std::move(content);
    }
  }

  if (!smtp.CAFile.empty() && !IsAbsolute(smtp.CAFile)) {
    return base::Fail(base::Error::New("SMTP ca_file must be absolute"));
  }
  // Remains unset without SecretSMTP, so callers that send no mail neither load the platform's
  // roots nor open ca_file.
  std::optional<smtpsubmit::CertPool> roots;
  if ((secrets & SecretSMTP) != 0) {
    base::Result<smtpsubmit::CertPool> pool = BuildTrustRoots(smtp.CAFile);
    if (!pool) return base::Fail(pool.error());
    roots = *std::move(pool);
  }

  RepositoryFile repositories = file.Repositories;
  // The fallback address has already passed canonicalEmail above, so the later contact check can
  // fail only for an address given explicitly.
  if (IsBlank(repositories.RecoveryAdminContact)) repositories.RecoveryAdminContact = smtp.From;

  // The branding is tied to the SMTP secret: without that bit the logo file is not opened and
  // cfg.OperatorBranding keeps its default value.
  if ((secrets & SecretSMTP) != 0) {
    base::Result<realmbranding::Branding> branding = resolveOperatorBranding(file.OperatorBranding);
    if (!branding) return base::Fail(base::Wrapf(branding.error(), "operator_branding: {}"));
    cfg.OperatorBranding = *std::move(branding);
  }

  cfg.Path = path;
  cfg.ServerID = file.Invitation.ServerID;
  cfg.ServerDisplayName = file.DisplayName;
  // Only the root is cleaned here; the other paths are stored as written in the file.
  cfg.Root = CleanPath(file.Root);
  cfg.OTPPepperFile = file.OTPPepperFile;
  cfg.Onboarding.OTPPepper = std::move(pepper);
  cfg.Onboarding.OperationTTL = *operation_ttl;
  cfg.Onboarding.OTPAttempts = file.OTPAttempts;
  cfg.Onboarding.ReversePortFirst = file.ReversePortFirst;
  cfg.Onboarding.ReversePortLast = file.ReversePortLast;
  cfg.SMTP = smtpsubmit::Config{.Address = smtp.Address,
                                .ServerName = smtp.ServerName,
                                .ClientName = smtp.ClientName,
                                .Username = smtp.Username,
                                .Password = std::move(password),
                                .TLSMode = smtp.TLS,
                                .RootCAs = std::move(roots),
                                .ConnectTimeout = *connect_timeout,
                                .CommandTimeout = *command_timeout};
  cfg.SMTPFrom = *std::move(from);
  // Trimmed and lowered before ValidMessageIDDomain runs, so blanks around the domain do no harm
  // but blanks within it are refused.
  cfg.MessageIDDomain = ToLower(TrimSpace(smtp.MessageIDDomain));
  cfg.SMTPPasswordFile = smtp.PasswordFile;
  cfg.SMTPCAFile = smtp.CAFile;
  cfg.WorkerPrivateKeyFile = file.WorkerPrivateKeyFile;
  cfg.WorkerPublicKeyFile = file.WorkerPublicKeyFile;
  cfg.Repositories = std::move(repositories);
  cfg.Invitation = file.Invitation;
  cfg.PublicShares = shares;
  cfg.Upload = file.Upload;
  cfg.Mobile = file.Mobile;

  // The checks from here on look at cfg rather than file, so they see the values a caller will
  // get, including the contact fallback.
  if (base::Error err = ValidateRepositories(cfg.Repositories)) return base::Fail(err);
  if (base::Error err = validateUpload(cfg.Upload, cfg.Repositories.ResultsRoot)) {
    return base::Fail(err);
  }
  if (base::Error err = ValidateMobile(cfg.Mobile)) return base::Fail(err);
  if (!onboarding::canonicalEmail(cfg.Repositories.RecoveryAdminContact)) {
    return base::Fail(
        base::Error::New("repositories recovery_admin_contact must be a plain mailbox address"));
  }
  if (!ValidMessageIDDomain(cfg.MessageIDDomain)) {
    return base::Fail(base::Error::New("SMTP message_id_domain is required"));
  }
  // A copy is checked so that the placeholder password cannot reach cfg.SMTP. It is needed only
  // when a username is set and its password was not read; otherwise the real settings are judged
  // as they stand.
  smtpsubmit::Config check = cfg.SMTP;
  if (!check.Username.empty() && (secrets & SecretSMTP) == 0) {
    check.Password = kPlaceholderPassword;
  }
  if (base::Error err = smtpsubmit::ValidateConfig(check)) {
    return base::Fail(base::Wrapf(err, "SMTP config: {}"));
  }
  if (base::Error err = validatePublicShares(cfg.Repositories.ResultsRoot, cfg.PublicShares)) {
    return base::Fail(err);
  }
  return cfg;
}

}  // namespace

// The one entry point outside the unnamed namespace. The mask should name just what the calling
// process needs, since each set bit makes further files a condition for loading.
base::Result<Config> LoadFor(std::string_view path, Secrets secrets) { return load(path, secrets); }

}  // namespace torvex::serverconfig
