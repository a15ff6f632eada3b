/*
 * Turns channel text into a checked record: strict decoding first, then the rules in a fixed
 * order, where the first broken rule supplies the error.
 */
#include "internal/serverinstall/manifest/channel.hpp"

#include "base/strings.hpp"
#include "internal/serverinstall/manifest/document.hpp"
#include "internal/serverinstall/manifest/values.hpp"

namespace torvex::serverinstall::manifest {

base::Result<Channel> ParseChannel(std::string_view bytes) {
  Channel c;
  if (base::Error err = DecodeDocument(bytes, c)) return base::Fail(err);
  if (c.schema_version != 1) {
    return base::Fail(base::Errorf("unsupported channel schema_version {}", c.schema_version));
  }
  if (!ValidIdentifier(c.release_id)) {
    return base::Fail(base::Error::New("channel release_id is invalid"));
  }
  // Zero is also the value of an absent member, so both cases are refused here.
  if (c.sequence == 0) {
    return base::Fail(base::Error::New("channel sequence is required and must be non-zero"));
  }
  if (c.security_epoch == 0) {
    return base::Fail(
        base::Error::New("channel security_epoch is required and must be non-zero"));
  }
  // Runs after the release_id check because the id becomes a path component; "{platform}" stays
  // literal, and the result still passes the path rule below.
  if (base::IsBlank(c.manifest)) c.manifest = "releases/" + c.release_id + "/{platform}/manifest.json";
  if (!ValidRepositoryPath(c.manifest)) {
    return base::Fail(base::Error::New("channel manifest must be a relative repository path"));
  }
  return c;
}

}  // namespace torvex::serverinstall::manifest
