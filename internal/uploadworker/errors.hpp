// The error values of the upload reaper and its rejection storage.
#pragma once

#include "base/error.hpp"

namespace torvex::uploadworker {

extern const base::Error ErrIncomplete;         // "upload reap is incomplete"
extern const base::Error ErrCollision;          // "upload name already exists"
extern const base::Error ErrRejected;           // "upload rejected by antivirus"
extern const base::Error errUnindexed;          // "upload accepted but not indexed"
extern const base::Error errCommitUnconfirmed;  // "upload commit not confirmed"
extern const base::Error ErrTrashFull;   // "... has reached its payload size limit; intake retained"
extern const base::Error ErrTrashState;  // "... usage cannot be established; intake retained"
extern const base::Error ErrNotFound;    // "quarantine item not found"
extern const base::Error errChannelInactive;  // "upload channel is not active"
extern const base::Error errDigestMismatch;   // "upload payload digest mismatch"
extern const base::Error errWorkSpace;  // "... too little free space ...; intake retained"

}  // namespace torvex::uploadworker
