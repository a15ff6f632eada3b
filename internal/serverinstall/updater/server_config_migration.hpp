// Rewriting /etc/torvex/server.json between its two schemas when a release
// needs the other one: version 2 adds display_name, which a version 1 file
// derives from invitation.server_id.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/serverinstall/manifest/manifest.hpp"

namespace torvex::serverinstall::updater {

inline constexpr std::string_view kServerConfigV1 = "torvex.server-toolchain/v1";
inline constexpr std::string_view kServerConfigV2 = "torvex.server-toolchain/v2";

// The top-level members of server.json, each as its raw JSON text.
using ServerConfigDocument = std::map<std::string, base::json::Raw>;

// The one JSON object of `text`, members raw; errors are "root must be an
// object", "trailing JSON value", "trailing data: <why>" or the reader's.
base::Result<ServerConfigDocument> decodeServerConfigDocument(std::string_view text);

// Members sorted by name, two blanks of indentation, "<", ">", "&", U+2028
// and U+2029 escaped, one final line feed.
base::Result<std::string> encodeServerConfigDocument(const ServerConfigDocument& doc);

// The schema the release's server programs read: a server contract's
// default_changed entry for "schema" decides, else the release sequence
// (855 and above: version 2).
base::Result<std::string> targetServerConfigSchema(const manifest::Manifest& m);

// A version 2 document names a valid display_name, untrimmed.
base::Error validateCurrentServerConfigIdentity(const ServerConfigDocument& doc);

// One of the release's targets is a server program that reads server.json.
bool manifestCarriesServerToolchain(const manifest::Manifest* m);

}  // namespace torvex::serverinstall::updater
