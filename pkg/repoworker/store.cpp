/*
 * Keeps one result per operation and ticket type as a JSON file, with a second file beside it
 * saying which request the operation belongs to. A caller binds first, then loads, and saves once
 * the work is done; loading and saving do not check the binding themselves. Every public operation
 * that touches the files takes the same mutex for its full length, so a check and the write that
 * follows it are not split by another thread. New records are written through a temporary name and
 * a replace.
 */
#include "pkg/repoworker/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cerrno>
#include <limits>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/repoworker/authority.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

const base::Error ErrResultRootNotAbsolute =
    base::Error::New("repository result root must be absolute");
const base::Error ErrOperationIDNotUUID = base::Error::New("operation ID must be UUID");
const base::Error ErrUnsupportedResultType = base::Error::New("unsupported result ticket type");
const base::Error ErrPayloadTrailingData =
    base::Error::New("operation payload contains trailing data");
const base::Error ErrOperationBoundElsewhere =
    base::Error::New("operation is bound to another authenticated request");
const base::Error ErrLegacyResultWithoutBinding =
    base::Error::New("legacy operation result has no authenticated binding");
const base::Error ErrConflictingResult = base::Error::New("conflicting result for operation");

namespace {

// The ticket types whose operations keep a result here. The passport and
// lock release types and the editing policy keep their answers elsewhere.
constexpr std::array<std::string_view, 34> kResultTypes = {
    v1::kStoragePreflight,
    v1::kCreateRepository,
    v1::kInitialCommit,
    v1::kDeleteRepository,
    v1::kPrepareRepositoryRecovery,
    v1::kMobilePairing,
    v1::kClaimRealmAlias,
    v1::kResolveOwnerLabels,
    v1::kClientDeactivate,
    v1::kRealmRemoveRequest,
    v1::kRealmRemoveConfirm,
    v1::kLoadRepositoryDump,
    v1::kGrantAccess,
    v1::kRevokeAccess,
    v1::kListGrantRecipients,
    v1::kSetRealmDirectoryVisibility,
    v1::kGetRealmPublicBranding,
    v1::kSetRealmPublicBranding,
    v1::kListPublicShares,
    v1::kCreatePublicShare,
    v1::kUpdatePublicShare,
    v1::kRevokePublicShare,
    v1::kDeletePublicShare,
    v1::kListUploadChannels,
    v1::kCreateUploadChannel,
    v1::kUpdateUploadChannel,
    v1::kRevokeUploadChannel,
    v1::kDeleteUploadChannel,
    v1::kListQuarantine,
    v1::kHideQuarantine,
    v1::kFetchQuarantine,
    v1::kListShelf,
    v1::kGetGuiBlob,
    v1::kSetGuiBlob,
};

// The comparison is exact and case-sensitive. Lower case is applied only later, when the file name
// is built.
bool IsResultType(std::string_view type) {
  for (std::string_view t : kResultTypes) {
    if (t == type) return true;
  }
  return false;
}

// The whole file, or nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) {
    // Only a missing file becomes nullopt. Any other failure stays an error, so an unreadable
    // record is not mistaken for an operation that was never done.
    if (fd.error().is(base::ErrNotExist)) return std::nullopt;
    return base::Fail(fd.error());
  }
  base::Result<std::string> bytes =
      base::ReadAll(fd->get(), std::numeric_limits<std::size_t>::max());
  if (!bytes) return base::Fail(bytes.error().wrap("read " + path));
  return std::optional<std::string>(std::move(*bytes));
}

base::Result<std::string> IndentedRecord(const auto& value) {
  base::Result<std::string> text = base::json::EncodeIndented(value);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

// Results and bindings share these settings: mode 0600 and a .tmp suffix, which keeps a leftover
// temporary file from matching the names that are looked up or purged.
durable::ReplaceOptions RecordOptions(std::string temp_prefix, bool sync_directory) {
  durable::ReplaceOptions options;
  options.temp_prefix = std::move(temp_prefix);
  options.temp_suffix = ".tmp";
  options.mode = 0600;
  options.parent_mode = std::nullopt;  // the root exists from NewFileStore on
  options.sync_directory = sync_directory;
  return options;
}

}  // namespace

// Gives equal requests equal bytes before they are hashed: {"b": 1, "a": 2} and {"a":2,"b":1} both
// become {"a":2,"b":1}. Only the trailing-data error is exchanged for this store's own; other
// decoding errors pass through unchanged.
base::Result<std::string> canonicalPayload(std::string_view payload) {
  base::Result<std::string> canonical = base::json::Canonical(payload);
  if (!canonical && canonical.error().is(base::json::ErrTrailingData)) {
    return base::Fail(ErrPayloadTrailingData);
  }
  return canonical;
}

base::Result<std::unique_ptr<FileStore>> NewFileStore(std::string_view root) {
  if (root.empty() || root.front() != '/') return base::Fail(ErrResultRootNotAbsolute);
  std::string clean = base::CleanPath(root);
  if (base::Error err = durable::MkdirAll(clean, 0700)) return base::Fail(err);
  // The constructor is private and this function is a friend, so a FileStore exists only on an
  // absolute root that has been created. std::make_unique could not reach the constructor.
  return std::unique_ptr<FileStore>(new FileStore(std::move(clean)));
}

// Both parts are checked before they enter the file name, so a ticket with an unknown type fails
// here before any file is touched. It takes no lock and can be called with mu_ held.
base::Result<std::string> FileStore::path(std::string_view operation_id,
                                          std::string_view type) const {
  if (!base::ParseUuid(operation_id)) return base::Fail(ErrOperationIDNotUUID);
  if (!IsResultType(type)) return base::Fail(ErrUnsupportedResultType);
  return root_ + "/" + std::string(operation_id) + "." + base::ToLowerASCII(type) + ".json";
}

base::Error FileStore::Bind(const v1::Ticket& ticket, const Session& session) {
  return bind(ticket, session, true);
}

base::Error FileStore::CheckBinding(const v1::Ticket& ticket, const Session& session) {
  return bind(ticket, session, false);
}

// Does the work of both public variants, which differ only in whether a missing binding is
// written. The lock is taken here and not in the callers, because mu_ is not recursive.
base::Error FileStore::bind(const v1::Ticket& ticket, const Session& session, bool record) {
  std::lock_guard lock(mu_);
  base::Result<std::string> result_path = path(ticket.operation_id, ticket.type);
  if (!result_path) return result_path.error();
  base::Result<std::string> canonical = canonicalPayload(ticket.payload.text);
  if (!canonical) return canonical.error();

  // Client and realm come from the session and the rest from the ticket. All fields take part in
  // the comparison, so the same operation id with a new request id, another client or a changed
  // payload is refused.
  const operationBinding want{
      .schema = std::string(kOperationBindingSchema),
      .operation_id = ticket.operation_id,
      .request_id = ticket.request_id,
      .type = ticket.type,
      .client_id = session.ClientID,
      .realm_id = session.RealmID,
      .payload_sha256 = base::Sha256Hex(*canonical),
  };

  const std::string binding_path = *result_path + ".binding";
  base::Result<std::optional<std::string>> stored = ReadIfExists(binding_path);
  if (!stored) return stored.error();
  if (*stored) {
    operationBinding have;
    // A binding that does not decode counts as a mismatch. It is neither overwritten nor treated
    // as absent, either of which would let a different request take over the operation.
    if (base::json::Decode(**stored, have, base::json::Mode::kLenient) || have != want) {
      return ErrOperationBoundElsewhere;
    }
    return {};
  }

  struct stat st {};
  // Reached only when there is no binding. A result already present cannot be tied to a caller, so
  // binding now would hand it to whoever asks first.
  if (::stat(result_path->c_str(), &st) == 0) return ErrLegacyResultWithoutBinding;
  if (errno != ENOENT) return base::SystemError("stat " + *result_path, errno);
  // For a check alone, an operation with neither file is still free, and success leaves it so.
  if (!record) return {};

  base::Result<std::string> text = IndentedRecord(want);
  if (!text) return text.error();
  // The directory sync is turned off here and done as a separate step below, so that its failure
  // carries its own message.
  if (base::Error err =
          durable::ReplaceFile(binding_path, *text, RecordOptions(".binding-", false))) {
    return err;
  }
  if (base::Error err = durable::SyncDirectory(root_)) {
    return base::Wrapf(err, "persist operation binding: {}");
  }
  return {};
}

base::Result<std::optional<v1::Result>> FileStore::Load(std::string_view operation_id,
                                                        std::string_view type) {
  std::lock_guard lock(mu_);
  base::Result<std::string> result_path = path(operation_id, type);
  if (!result_path) return base::Fail(result_path.error());
  base::Result<std::optional<std::string>> stored = ReadIfExists(*result_path);
  if (!stored) return base::Fail(stored.error());
  if (!*stored) return std::optional<v1::Result>();
  auto [result, err] = v1::ParseResult(**stored);
  // A stored text that does not parse is an error, not a missing result; otherwise the caller
  // could repeat work already done.
  if (err) return base::Fail(err);
  return std::optional<v1::Result>(std::move(result));
}

// Stops at the first record that cannot be read, parsed or removed. Pairings removed before that
// stay removed, but their number is not returned.
base::Result<std::int64_t> FileStore::PurgeExpiredMobilePairings(base::Time now) {
  std::lock_guard lock(mu_);
  // Binding files end in .json.binding, so this suffix picks out the results alone.
  const std::string suffix = "." + base::ToLowerASCII(v1::kMobilePairing) + ".json";
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(root_);
  if (!entries) return base::Fail(entries.error());
  std::int64_t removed = 0;
  for (const base::DirEntry& entry : *entries) {
    if (entry.is_dir || !entry.name.ends_with(suffix)) continue;
    const std::string file = root_ + "/" + entry.name;
    base::Result<std::optional<std::string>> stored = ReadIfExists(file);
    if (!stored) return base::Fail(stored.error());
    // The file may have gone between the listing and the read, which is no error.
    if (!*stored) continue;
    auto [result, err] = v1::ParseResult(**stored);
    if (err) return base::Fail(err);
    if (result.status != v1::kStatusOk) continue;
    v1::MobilePairingResult pairing;
    if (base::Error e = base::json::Decode(result.result.text, pairing)) return base::Fail(e);
    base::Result<base::Time> expires = base::ParseRFC3339(pairing.expires_at);
    if (!expires) return base::Fail(expires.error());
    // Expiry is strict: with expires_at 12:00:00, a result is kept at 12:00:00 and removed at
    // 12:00:01.
    if (!(now > *expires)) continue;
    // The result goes before its binding. If the run stops in between, the remaining binding still
    // admits the original request; the other order would leave a result without a binding, which
    // bind refuses for good.
    if (base::Error e = removeIfPresent(file)) return base::Fail(e);
    if (base::Error e = removeIfPresent(file + ".binding")) return base::Fail(e);
    // Counts pairings, not files: a result and its binding together add one.
    ++removed;
  }
  return removed;
}

base::Error FileStore::Save(const v1::Result& result) {
  std::lock_guard lock(mu_);
  // Validation comes before any file access, so an invalid result can neither be stored nor
  // compared.
  if (base::Error err = result.Validate()) return err;
  base::Result<std::string> result_path = path(result.operation_id, result.type);
  if (!result_path) return result_path.error();

  base::Result<std::optional<std::string>> stored = ReadIfExists(*result_path);
  if (!stored) return stored.error();
  if (!*stored) {
    base::Result<std::string> text = IndentedRecord(result);
    if (!text) return text.error();
    // Here the directory is synced as part of the replace, unlike for a binding.
    return durable::ReplaceFile(*result_path, *text, RecordOptions(".result-", true));
  }

  auto [have, err] = v1::ParseResult(**stored);
  if (err) return err;
  // The file holds indented text with a final newline, so the raw bytes cannot be compared with a
  // compact encoding. Both sides are encoded the same way, and only differences in content count
  // as a conflict.
  base::Result<std::string> have_text = base::json::EncodeCompact(have);
  if (!have_text) return have_text.error();
  base::Result<std::string> want_text = base::json::EncodeCompact(result);
  if (!want_text) return want_text.error();
  if (*have_text != *want_text) return ErrConflictingResult;
  return {};
}

}  // namespace torvex::repoworker
