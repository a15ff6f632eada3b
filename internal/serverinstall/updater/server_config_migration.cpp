/*
 * Plans the rewrite of server.json that a release needs, without writing anything.
 * Runner::planServerConfigMigration first asks whether the release carries a server program and
 * which schema it expects, then opens, checks and decodes the current file. An empty result means
 * there is nothing to migrate, an error means the file or release can't be handled, and otherwise
 * the returned ConfigMigration holds the complete new text. Members stay raw JSON between decoding
 * and encoding, so the ones the migration doesn't know are carried over.
 */
#include "internal/serverinstall/updater/server_config_migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <tuple>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "internal/serverinstall/updater/config_contract.hpp"
#include "internal/serverinstall/updater/runner.hpp"
#include "pkg/clientview/view.hpp"

namespace torvex::serverinstall::updater {
namespace {

// Inclusive, and used only when no server contract settles the schema: 854 gives version 1, 855
// gives version 2.
constexpr std::uint64_t kFirstV2Sequence = 855;

// The last path element, as path.Base reads it.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are stripped first, so "a/b/" gives "b" and "//" gives "/", while an empty
  // path reads as ".".
  if (path.empty()) return ".";
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only server_id is taken out of the invitation; the document keeps the member's raw text, so its
// other fields survive the migration.
struct Invitation {
  std::string server_id;
  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("server_id", &Invitation::server_id)};
  }
};

// A raw member as a string: null reads as empty; nullopt when it is not a
// string.
std::optional<std::string> RawString(const base::json::Raw& raw) {
  std::string out;
  // Decode returns an error, so a true condition means failure.
  if (base::json::Decode(raw.text, out)) return std::nullopt;
  return out;
}

// Goes through the encoder so that quotes and control characters in the text come out as a valid
// JSON string.
base::Result<base::json::Raw> StringRaw(std::string_view text) {
  base::Result<std::string> encoded = base::json::EncodeCompact(std::string(text));
  if (!encoded) return base::Fail(encoded.error());
  return base::json::Raw(std::move(*encoded));
}

base::Result<std::string> Encoded(const ServerConfigDocument& doc) {
  base::Result<std::string> data = encodeServerConfigDocument(doc);
  if (!data) return base::Fail(base::Wrapf(data.error(), "encode migrated server configuration: {}"));
  return data;
}

}  // namespace

base::Result<ServerConfigDocument> decodeServerConfigDocument(std::string_view text) {
  ServerConfigDocument doc;
  base::Result<std::size_t> end = base::json::DecodeFirst(text, doc, base::json::Mode::kStrict);
  if (!end) return base::Fail(end.error());
  // A null root decodes without error into an empty map, so only the source text tells it from
  // "{}".
  if (base::TrimSpace(text.substr(0, *end)) == "null") {
    return base::Fail(base::Error::New("root must be an object"));
  }
  const base::json::Tail tail = base::json::InspectTail(text, *end);
  if (tail.kind == base::json::TailKind::kEnd) return doc;
  if (tail.kind == base::json::TailKind::kInvalid) {
    return base::Fail(base::Wrapf(tail.error, "trailing data: {}"));
  }
  // The input is refused either way from here; the second decode only picks the message. "{} {}"
  // and "{} null" report a trailing JSON value, while "{} 5" reports why 5 is no object.
  ServerConfigDocument second;
  base::Result<std::size_t> next =
      base::json::DecodeFirst(text.substr(*end), second, base::json::Mode::kStrict);
  if (next) return base::Fail(base::Error::New("trailing JSON value"));
  return base::Fail(base::Wrapf(next.error(), "trailing data: {}"));
}

base::Result<std::string> encodeServerConfigDocument(const ServerConfigDocument& doc) {
  base::Result<std::string> text = base::json::EncodeIndented(doc);
  if (!text) return text;
  *text += '\n';
  return text;
}

// The first non-blank schema change in a server contract decides, in manifest order. An unknown
// value there is an error and does not fall through to the sequence, so a release asking for "v9"
// is refused.
base::Result<std::string> targetServerConfigSchema(const manifest::Manifest& m) {
  for (const manifest::ConfigContract& contract : m.configs) {
    if (contract.name != "server" && BaseName(contract.path) != "server.json") continue;
    for (const manifest::DefaultChange& change : contract.default_changed) {
      const std::string_view wanted = base::TrimSpace(change.new_);
      // The key is normalised before comparing, so " Schema " matches too. A blank new value says
      // nothing, and the search goes on.
      if (norm(change.key) != "schema" || wanted.empty()) continue;
      if (wanted == kServerConfigV1 || wanted == kServerConfigV2) return std::string(wanted);
      return base::Fail(
          base::Errorf("unsupported target server configuration schema {}", base::quote(wanted)));
    }
  }
  return std::string(m.sequence >= kFirstV2Sequence ? kServerConfigV2 : kServerConfigV1);
}

base::Error validateCurrentServerConfigIdentity(const ServerConfigDocument& doc) {
  auto it = doc.find("display_name");
  std::optional<std::string> name;
  if (it != doc.end()) name = RawString(it->second);
  // An absent name and a non-string one both end here. A null name reads as empty and is left to
  // the validator below.
  if (!name) return base::Error::New("server configuration v2 requires a string display_name");
  if (base::Error err = clientview::ValidateServerDisplayName(*name)) {
    return base::Wrapf(err, "server configuration display_name: {}");
  }
  return {};
}

bool manifestCarriesServerToolchain(const manifest::Manifest* m) {
  if (m == nullptr) return false;
  for (const manifest::File& f : m->files) {
    std::string target = f.target;
    for (char& c : target) {
      // Targets may use Windows separators: "C:\torvex\torvex-worker" must yield "torvex-worker".
      // The change is made on a copy, which has to outlive the view that BaseName returns.
      if (c == '\\') c = '/';
    }
    const std::string_view name = BaseName(target);
    if (name == "torvex-public-authority" || name == "torvex-operation" || name == "torvex-worker") {
      return true;
    }
  }
  return false;
}

base::Result<std::optional<ConfigMigration>> Runner::planServerConfigMigration(
    const manifest::Manifest& m) const {
  // Comes before the file is touched, so a release without server programs can't fail on a bad
  // server.json.
  if (!manifestCarriesServerToolchain(&m)) return std::nullopt;
  base::Result<std::string> target = targetServerConfigSchema(m);
  if (!target) return base::Fail(target.error());

  const std::string path = base::JoinPath(Config->SysconfDir, "server.json");
  const std::string not_regular = fmt::format(
      "server configuration {} must be regular and not writable by group or others", path);
  // One descriptor, opened without following a link and without waiting on
  // a FIFO, is what is checked and what is read.
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    const int e = base::ErrnoOf(fd.error());
    // No file means no configuration to carry over, which is not an error.
    if (e == ENOENT) return std::nullopt;
    // ELOOP is what O_NOFOLLOW gives for a symbolic link and ENXIO what opening a socket gives.
    // Both get the message used for other non-regular files.
    if (e == ELOOP || e == ENXIO) return base::Fail(base::Error::New(not_regular));
    return base::Fail(base::Wrapf(fd.error(), "read server configuration for migration: {}"));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return base::Fail(base::Wrapf(base::SystemError("fstat " + path, errno),
                                  "stat server configuration for migration: {}"));
  }
  // 022 covers the write bits of group and others: 0664 leaves 020 and is refused, 0640 leaves 0
  // and passes. FIFOs and directories can be opened above and are stopped here.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 022) != 0) {
    return base::Fail(base::Error::New(not_regular));
  }
  base::Result<std::string> text = base::ReadAll(fd->get(), std::numeric_limits<std::size_t>::max());
  if (!text) {
    return base::Fail(base::Wrapf(text.error(), "read server configuration for migration: {}"));
  }

  base::Result<ServerConfigDocument> doc = decodeServerConfigDocument(*text);
  if (!doc) return base::Fail(base::Wrapf(doc.error(), "decode server configuration for migration: {}"));
  std::optional<std::string> current;
  if (auto it = doc->find("schema"); it != doc->end()) current = RawString(it->second);
  // A null schema gets past this as an empty string and is refused as an unknown schema further
  // down.
  if (!current) return base::Fail(base::Error::New("server configuration migration requires a string schema"));

  if (*current == *target) {
    // Even with nothing to rewrite, a version 2 file must have a valid display_name.
    if (*current == kServerConfigV2) {
      if (base::Error err = validateCurrentServerConfigIdentity(*doc)) return base::Fail(err);
    }
    return std::nullopt;
  }
  ConfigMigration mig;
  mig.Path = path;
  mig.FromSchema = *current;
  mig.ToSchema = *target;
  if (*current == kServerConfigV1 && *target == kServerConfigV2) {
    Invitation invitation;
    auto it = doc->find("invitation");
    if (it == doc->end() ||
        base::json::Decode(it->second.text, invitation, base::json::Mode::kLenient)) {
      return base::Fail(base::Error::New("server configuration migration requires invitation.server_id"));
    }
    // Only the derived name is trimmed; invitation.server_id stays as written. A null invitation
    // gives an empty name, which the validator refuses.
    const std::string name(base::TrimSpace(invitation.server_id));
    if (base::Error err = clientview::ValidateServerDisplayName(name)) {
      return base::Fail(base::Wrapf(err, "derive display_name from invitation.server_id: {}"));
    }
    // Refused so that the assignment below can't overwrite a name already in the file.
    if (doc->contains("display_name")) {
      return base::Fail(
          base::Error::New("v1 server configuration unexpectedly already contains display_name"));
    }
    base::Result<base::json::Raw> schema = StringRaw(kServerConfigV2);
    base::Result<base::json::Raw> display = StringRaw(name);
    if (!schema || !display) {
      return base::Fail(base::Wrapf(schema ? display.error() : schema.error(),
                                    "encode migrated server configuration: {}"));
    }
    (*doc)["schema"] = *schema;
    (*doc)["display_name"] = *display;
    mig.Added = {"display_name"};
  } else if (*current == kServerConfigV2 && *target == kServerConfigV1) {
    base::Result<base::json::Raw> schema = StringRaw(kServerConfigV1);
    if (!schema) return base::Fail(base::Wrapf(schema.error(), "encode migrated server configuration: {}"));
    // The name is dropped for good: a later move to version 2 derives it from invitation.server_id
    // again.
    doc->erase("display_name");
    (*doc)["schema"] = *schema;
  } else {
    // The target is one of the two known schemas, so only an unknown current schema gets here.
    return base::Fail(base::Errorf("no server configuration migration from schema {} to {}",
                                   base::quote(*current), base::quote(*target)));
  }
  base::Result<std::string> data = Encoded(*doc);
  if (!data) return base::Fail(data.error());
  mig.Data = std::move(*data);
  return mig;
}

}  // namespace torvex::serverinstall::updater
