/*
 * Validates the settings of a store handle, checks an existing store on disk, and supplies the
 * path, lock, read and write steps that store operations are built from. OpenPrepared only fills a
 * Files value; FilesInternal works on such a handle and derives paths from its root. Methods whose
 * names end in Locked take no lock themselves, so they belong inside an action passed to withLock.
 * Bundles go from a directory listing through readPrivateRecord to strict decoding, where older
 * schemas are brought up to the current labels in memory. Claim files share operations/ with the
 * bundles, so each bundle listing has to skip them by prefix.
 */
#include "pkg/onboarding/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/lock_file.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/durable/replace.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/privatefile/privatefile_unix.hpp"

namespace torvex::onboarding {

namespace {

// OpenPrepared spells this number out in its error text, so the two must change together.
constexpr std::size_t kMinPepperBytes = 32;

base::Error ValidateRootAndAreas(std::string_view root, Area areas) {
  if (root.empty() || root.front() != '/') {
    return base::Error::New("onboarding root must be absolute");
  }
  // Areas are bits, so each value from 1 to 7 is a valid combination: 5 means tickets and audit. 0
  // grants nothing and 8 has no directory behind it.
  if (areas < 1 || areas > AreaAll) {
    return base::Error::New("onboarding access must declare valid areas");
  }
  return {};
}

// Adds a slash only where one is lacking, so root "/" gives "/tickets" and not "//tickets".
std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Examines `path` itself and checks its type with `is_type`.
base::Error RequirePrivate(const std::string& path, bool (*is_type)(mode_t), std::string_view what,
                           std::string_view type_name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::SystemError("lstat " + path, errno);
  if (!is_type(st.st_mode)) {
    return base::Errorf("onboarding {} {} must be a {}", what, path, type_name);
  }
  // Runs after the type check. lstat reports a symbolic link as a link, so one is refused above
  // whatever it points to.
  if (base::Error err = privatefile::Verify(path)) {
    return base::Wrapf(err, "onboarding {} {} must be private: {}", what, path);
  }
  return {};
}

bool IsDirectory(mode_t mode) { return S_ISDIR(mode); }
bool IsRegular(mode_t mode) { return S_ISREG(mode); }

// Inode numbers repeat across file systems, so the device has to match as well.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

base::Error UnsafeRecord(const std::string& path) {
  return base::Errorf("private record {} has unsafe type or permissions", path);
}

// Top level of a record: reads `schema` only, any other member ignored.
struct SchemaOnly {
  std::string Schema;
  static auto json_members() {
    return std::tuple{base::json::Member("schema", &SchemaOnly::Schema)};
  }
};

// Gives a bundle decoded from an older schema the current labels, so that code after the read sees
// one version. Only the value in memory changes. An operation schema outside the three older ones
// is left as it is.
void Relabel(Bundle& bundle) {
  bundle.Schema = kBundleSchema;
  std::string& op = bundle.Operation.Schema;
  if (op == kOperationSchemaV1 || op == kOperationSchemaV2 || op == kOperationSchemaV3) {
    op = kOperationSchema;
  }
}

}  // namespace

base::Error Files::Close() const { return {}; }

base::Result<Files> OpenPrepared(std::string_view root, const Access& access,
                                 const Options& options) {
  if (base::Error err = ValidateRootAndAreas(root, access.Areas)) return base::Fail(err);
  // The length matters only to programs that handle one-time codes; without NeedOTP a short or
  // empty pepper is accepted and stored.
  if (access.NeedOTP && options.OTPPepper.size() < kMinPepperBytes) {
    return base::Fail(base::Error::New("OTP pepper must contain at least 32 bytes"));
  }
  if (options.OperationTTL <= base::Duration::zero()) {
    return base::Fail(base::Error::New("operation TTL must be positive"));
  }
  if (options.OTPAttempts < 1) return base::Fail(base::Error::New("OTP attempts must be positive"));
  // Both ends belong to the range, so first equal to last is a valid range of one port. Port 0 is
  // refused as a start, which also keeps it out of the whole range.
  if (options.ReversePortFirst == 0 || options.ReversePortLast < options.ReversePortFirst) {
    return base::Fail(base::Error::New("invalid reverse port range"));
  }
  Files f;
  f.root_ = base::CleanPath(root);
  f.areas_ = access.Areas;
  f.need_otp_ = access.NeedOTP;
  f.clock_ = options.Clock ? options.Clock : ClockFunc(base::Clock::SystemNow);
  f.random_ = options.Random ? options.Random : base::RandomSource(base::RandomBytes);
  f.port_allocator_ =
      options.PortAllocator ? options.PortAllocator : PortAllocatorFunc(firstFreePort);
  f.pepper_ = options.OTPPepper;
  f.operation_ttl_ = options.OperationTTL;
  f.otp_attempts_ = options.OTPAttempts;
  f.reverse_port_first_ = options.ReversePortFirst;
  f.reverse_port_last_ = options.ReversePortLast;
  // Unlike the operation TTL, which is refused when not positive, a zero or negative value here
  // selects the default.
  f.mobile_pairing_ttl_ = options.MobilePairingTTL > base::Duration::zero()
                              ? options.MobilePairingTTL
                              : defaultMobilePairingTTL;
  return f;
}

base::Error CheckExisting(std::string_view root, const Access& access) {
  if (base::Error err = ValidateRootAndAreas(root, access.Areas)) return err;
  const std::string clean = base::CleanPath(root);
  if (base::Error err = requirePrivateDirectory(clean)) return err;
  const std::pair<Area, std::string_view> areas[] = {
      {AreaTickets, kTicketsDir}, {AreaOperations, kOperationsDir}, {AreaAudit, kAuditDir}};
  for (const auto& [area, name] : areas) {
    // Directories outside the grant are not looked at, so a program with narrow access does not
    // fail over an area it never uses.
    if ((access.Areas & area) == 0) continue;
    if (base::Error err = requirePrivateDirectory(Join(clean, name))) return err;
  }
  // Checked whatever the areas are, because withLock needs this file for any operation.
  return requirePrivateFile(Join(clean, kLockFile));
}

base::Error requirePrivateDirectory(const std::string& path) {
  return RequirePrivate(path, IsDirectory, "directory", "directory");
}

base::Error requirePrivateFile(const std::string& path) {
  return RequirePrivate(path, IsRegular, "file", "regular file");
}

base::Error decodeError(const base::Error& cause) {
  return base::Wrapf(cause, "decode onboarding record: {}");
}

// Lets recoverClaimsLocked learn what a claim holds before it picks the strict decoder. Lenient
// mode is needed because SchemaOnly knows one member and a real record has more.
base::Result<std::string> recordSchema(std::string_view data) {
  SchemaOnly top;
  if (base::Error err = base::json::Decode(data, top, base::json::Mode::kLenient)) {
    return base::Fail(err);
  }
  return top.Schema;
}

// Reads a record only if it is a regular file without group or other permissions. The test is made
// twice, on the path and then on the open descriptor, because the path may point to another file
// by the time it is opened.
base::Result<std::string> readPrivateRecord(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0)
    return base::Fail(base::SystemError("lstat " + path, errno));
  // The mask 077 covers group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and is
  // refused.
  if (!S_ISREG(before.st_mode) || (before.st_mode & 077) != 0) {
    return base::Fail(UnsafeRecord(path));
  }
  // O_NOFOLLOW makes the open fail on a symbolic link put there after the lstat, and O_NONBLOCK
  // keeps it from hanging on a FIFO.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0)
    return base::Fail(base::SystemError("fstat " + path, errno));
  // Replaced between the look and the open: judge the file actually opened.
  if (!SameFile(before, opened) || !S_ISREG(opened.st_mode) || (opened.st_mode & 077) != 0) {
    return base::Fail(UnsafeRecord(path));
  }
  base::Result<std::string> data = base::ReadAll(fd->get(), std::string::npos);
  if (!data) return base::Fail(data.error().wrap("read " + path));
  return data;
}

// Replaces the file through a temporary one. The prefix must stay kTempPrefix, since
// recoverClaimsLocked finds leftovers of interrupted writes by it, and the mode must keep group
// and other bits clear or readPrivateRecord refuses the result.
base::Error atomicWriteBytes(const std::string& path, std::string_view json) {
  durable::ReplaceOptions options;
  options.temp_prefix = std::string(kTempPrefix);
  options.temp_suffix = "";
  options.mode = 0600;
  options.parent_mode = std::nullopt;
  return durable::ReplaceFile(path, json, options);
}

base::Error syncDirectory(const std::string& dir) { return durable::SyncDirectory(dir); }

base::Result<std::string> randomUUID(const base::RandomSource& random) {
  base::Result<base::Uuid> id = base::NewRandomUuid(random);
  if (!id) return base::Fail(id.error());
  return id->to_string();
}

base::Result<std::vector<std::string>> listJSONNames(const std::string& dir) {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> names;
  for (const base::DirEntry& entry : *entries) {
    // The strict size comparison drops a file named just ".json", which has no id. Claim files do
    // pass this filter.
    if (entry.name.size() > kJSONSuffix.size() && entry.name.ends_with(kJSONSuffix)) {
      names.push_back(entry.name);
    }
  }
  return names;
}

std::string FilesInternal::dir(std::string_view name) const { return Join(f_.root_, name); }

// Every bit of the mask must be granted: areas 3 with mask 6 leave 2, which is not 6, so access is
// refused.
base::Error FilesInternal::requireAreas(Area mask) const {
  if ((f_.areas_ & mask) == mask) return {};
  return base::Errorf("onboarding repository access does not include required areas {:#x}",
                      static_cast<unsigned>(mask));
}

// Runs the action under the exclusive store lock and returns its error. Each call opens the lock
// file anew, and flock treats separate opens as rivals even within one process, so an action that
// calls withLock again would wait for itself forever.
base::Error FilesInternal::withLock(const std::function<base::Error()>& action) const {
  const std::string path = Join(f_.root_, kLockFile);
  base::Result<base::Fd> fd = base::OpenExistingLockFile(path);
  if (!fd) return fd.error();
  // A signal can interrupt the wait, so EINTR means try again; other errors end the call before
  // the action has run.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::SystemError("flock " + path, errno);
  }
  base::Error err = action();
  (void)::flock(fd->get(), LOCK_UN);
  (void)fd->close();
  return err;
}

// The same address always hashes to the same name, which is what limits an address to one ticket.
// Callers must pass the canonical form, since another spelling of the address gives another file.
std::string FilesInternal::ticketPath(std::string_view canonical_address) const {
  return Join(dir(kTicketsDir), base::Sha256Hex(canonical_address) + std::string(kJSONSuffix));
}

std::string FilesInternal::bundlePath(std::string_view request_id) const {
  return Join(dir(kOperationsDir), std::string(request_id) + std::string(kJSONSuffix));
}

// The name keeps the request id whole between prefix and suffix, so recoverClaimsLocked can cut it
// out again and derive the bundle path.
std::string FilesInternal::claimPath(std::string_view request_id) const {
  return Join(dir(kOperationsDir),
              std::string(kClaimPrefix) + std::string(request_id) + std::string(kJSONSuffix));
}

base::Result<Ticket> FilesInternal::readTicketPathLocked(const std::string& path) const {
  Ticket ticket;
  if (base::Error err = readStrictJSON(path, kTicketSchema, ticket)) return base::Fail(err);
  return ticket;
}

// Keyed by path, so a caller can move or rewrite the file a ticket came from. One unreadable
// ticket fails the whole call.
base::Result<std::map<std::string, Ticket>> FilesInternal::readTicketsLocked() const {
  const std::string tickets = dir(kTicketsDir);
  base::Result<std::vector<std::string>> names = listJSONNames(tickets);
  if (!names) return base::Fail(names.error());
  std::map<std::string, Ticket> out;
  for (const std::string& name : *names) {
    const std::string path = Join(tickets, name);
    base::Result<Ticket> ticket = readTicketPathLocked(path);
    if (!ticket) return base::Fail(ticket.error());
    out.emplace(path, *std::move(ticket));
  }
  return out;
}

// Tries the current schema, then V3, then V2 on the same bytes. A missing file becomes
// ErrNotFound, which eachBundleLocked can skip; other read errors pass through.
base::Result<Bundle> FilesInternal::readBundlePathLocked(const std::string& path) const {
  base::Result<std::string> data = readPrivateRecord(path);
  if (!data) {
    if (data.error().is(base::ErrNotExist)) return base::Fail(ErrNotFound);
    return base::Fail(data.error());
  }
  Bundle bundle;
  base::Error current = decodeStrict(*data, kBundleSchema, bundle);
  if (!current) return bundle;
  for (std::string_view older : {kBundleSchemaV3, kBundleSchemaV2}) {
    // A fresh value for each attempt, so that members set by a failed decode do not carry over.
    Bundle old;
    if (decodeStrict(*data, older, old)) continue;
    Relabel(old);
    return old;
  }
  // When no schema fits, the caller gets the error of the current one, not that of the last older
  // try.
  return base::Fail(current);
}

// All or nothing: allocatePortLocked relies on a complete list, as a bundle left out would make
// its port look free.
base::Result<std::vector<Bundle>> FilesInternal::readBundlesLocked() const {
  const std::string operations = dir(kOperationsDir);
  base::Result<std::vector<std::string>> names = listJSONNames(operations);
  if (!names) return base::Fail(names.error());
  std::vector<Bundle> out;
  for (const std::string& name : *names) {
    // A claim may still hold a ticket, which would not decode as a bundle.
    if (name.starts_with(kClaimPrefix)) continue;
    base::Result<Bundle> bundle = readBundlePathLocked(Join(operations, name));
    if (!bundle) return base::Fail(bundle.error());
    out.push_back(*std::move(bundle));
  }
  return out;
}

// Reads and visits one bundle at a time and stops at the first error. The names are collected
// before the first visit, so a visit may delete or rewrite files without disturbing the walk.
base::Error FilesInternal::eachBundleLocked(
    const std::function<base::Error(const std::string& path, Bundle& bundle)>& visit,
    bool skip_missing) const {
  const std::string operations = dir(kOperationsDir);
  base::Result<std::vector<std::string>> names = listJSONNames(operations);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (name.starts_with(kClaimPrefix)) continue;
    const std::string path = Join(operations, name);
    base::Result<Bundle> bundle = readBundlePathLocked(path);
    if (!bundle) {
      // The name was listed but its file is gone by the time it is read, for instance deleted by
      // an earlier visit.
      if (skip_missing && bundle.error().is(ErrNotFound)) continue;
      return bundle.error();
    }
    if (base::Error err = visit(path, *bundle)) return err;
  }
  return {};
}

// Returns the first match in listing order together with its path. Bundles after the match are not
// read, but an unreadable one before it fails the search.
base::Result<std::pair<std::string, Bundle>> FilesInternal::findBundleLocked(
    const std::function<bool(const Bundle&)>& match) const {
  const std::string operations = dir(kOperationsDir);
  base::Result<std::vector<std::string>> names = listJSONNames(operations);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    if (name.starts_with(kClaimPrefix)) continue;
    std::string path = Join(operations, name);
    base::Result<Bundle> bundle = readBundlePathLocked(path);
    if (!bundle) return base::Fail(bundle.error());
    if (match(*bundle)) return std::pair{std::move(path), *std::move(bundle)};
  }
  return base::Fail(ErrNotFound);
}

base::Error FilesInternal::writeAuditLocked(AuditEvent event) const {
  event.Schema = kAuditSchema;
  // Zero padding to 20 digits makes name order equal time order: 1700000000000000000 has 19 digits
  // and is written 01700000000000000000.
  const std::string name = fmt::format("{:020d}-{}-{}{}", event.At.unix_nanos(), event.ObjectID,
                                       event.Event, kJSONSuffix);
  return atomicWriteJSON(Join(dir(kAuditDir), name), event);
}

}  // namespace torvex::onboarding
