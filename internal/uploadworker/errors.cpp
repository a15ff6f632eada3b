/*
 * Defines the error values that the upload code returns as they are or wraps with details.
 */
#include "internal/uploadworker/errors.hpp"

namespace torvex::uploadworker {

// Namespace-scope constants are private to their file by default; the extern declarations in the
// included header make these visible to the others.
const base::Error ErrIncomplete = base::Error::New("upload reap is incomplete");
const base::Error ErrCollision = base::Error::New("upload name already exists");
const base::Error ErrRejected = base::Error::New("upload rejected by antivirus");
const base::Error errUnindexed = base::Error::New("upload accepted but not indexed");
const base::Error errCommitUnconfirmed = base::Error::New("upload commit not confirmed");
const base::Error ErrTrashFull = base::Error::New(
    "upload rejection storage has reached its payload size limit; intake retained");
const base::Error ErrTrashState =
    base::Error::New("upload rejection storage usage cannot be established; intake retained");
const base::Error ErrNotFound = base::Error::New("quarantine item not found");
const base::Error errChannelInactive = base::Error::New("upload channel is not active");
// Returned for a payload whose size differs from its record, before any copying, as well as for a
// wrong digest.
const base::Error errDigestMismatch = base::Error::New("upload payload digest mismatch");
const base::Error errWorkSpace = base::Error::New(
    "upload work directory has too little free space for the copy; intake retained");

}  // namespace torvex::uploadworker
