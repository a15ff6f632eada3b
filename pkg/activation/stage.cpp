/*
 * Admits activation grants into a store with one record per operation and keeps the possession
 * receipts that go with them. Stage validates a grant, then under the store lock expires overdue
 * records, looks for an existing record, a realm fence and a rival key holder, writes a staged
 * record and renders the access files. RecordProof later writes a receipt for a live staged
 * client, and HasProof compares that receipt with the grant. The helpers ending in Locked expect
 * the caller to be inside withStoreLock.
 */
#include <cstdio>

#include "base/path.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/sshkey/authorized_keys.hpp"

namespace torvex::activation {

const base::Error ErrRealmAlreadyActivated =
    base::Error::New("this server allows one activation per realm");
const base::Error ErrKeyHeldByAnotherClient =
    base::Error::New("activation key is already held by another client");

namespace {

// Only these two states hold a key. Once a record has moved on, for example to expired, another
// client may use the same key.
bool Live(const Record& record) {
  return record.state == kStateStaged || record.state == kStateActive;
}

// The key blob of a stored canonical key, or empty when it does not parse.
std::string KeyBlob(std::string_view key_text) {
  base::Result<sshkey::ParsedAuthorizedKey> parsed = sshkey::ParseAuthorizedKey(key_text);
  return parsed ? parsed->key.key_blob : std::string();
}

// sshd applies the first line of a key, so one key on two lines would run
// one client's logins under the other's forced command.
base::Error KeyHeldByAnother(const std::vector<Record>& records, std::string_view client_id,
                             std::string_view key_text) {
  // Comparing blobs makes the same key under a different comment count as held. The test for an
  // empty blob keeps two unparsable keys from matching each other.
  const std::string blob = KeyBlob(key_text);
  for (const Record& other : records) {
    if (other.client_id != client_id && Live(other) && !blob.empty() &&
        KeyBlob(other.installation_public_key) == blob) {
      return ErrKeyHeldByAnotherClient;
    }
  }
  return {};
}

}  // namespace

// Gives the verdict Stage would give on the key, but reserves nothing. Another client can take the
// key after the lock is released, so Stage repeats the check.
base::Error Manager::CheckKeyAvailable(std::string_view client_id,
                                       std::string_view public_key) const {
  return withStoreLock([&]() -> base::Error {
    base::Result<std::vector<Record>> records = recordsLocked();
    if (!records) return records.error();
    return KeyHeldByAnother(*records, client_id, public_key);
  });
}

base::Error Manager::Stage(const onboarding::ActivationGrant& grant) const {
  base::Result<std::string> key = validateGrant(grant);
  if (!key) return key.error();
  return withStoreLock([&]() -> base::Error {
    for (const char* dir : {"records", "proofs"}) {
      if (base::Error err = durable::MkdirAll(base::JoinPath(config_.Root, dir), 0700)) return err;
    }
    // Expiry comes first so that an overdue staged record no longer counts as live in the key
    // check below.
    if (base::Result<int> expired = expireStagedLocked(now()); !expired) return expired.error();

    base::Result<Record> existing = readRecord(recordPath(grant.OperationID));
    if (existing) {
      // Repeating a grant leaves its record as it is, so an expired one stays expired. The access
      // files are still rendered, which lets a retry finish a run that wrote the record but failed
      // to render.
      if (!sameIdentity(*existing, grant, *key)) {
        return base::Error::New("activation record conflicts with staged identity");
      }
      return renderAccessLocked();
    }
    // Only a missing record means a new operation. Any other read error stops here, so an
    // unreadable record is not overwritten.
    if (!existing.error().is(base::ErrNotExist)) return existing.error();

    // Success is the refusing case here: a fence that loads blocks the realm, a missing one lets
    // the grant through, and any other error also refuses.
    base::Result<RealmRemovalFence> fence = loadRealmRemovalFence(grant.RealmID);
    if (fence) return base::Error::New("activation realm is being removed");
    if (!fence.error().is(base::ErrNotExist)) return fence.error();

    base::Result<std::vector<Record>> records = recordsLocked();
    if (!records) return records.error();
    for (const Record& other : *records) {
      if (config_.SingleActivationPerRealm && other.realm_id == grant.RealmID) {
        return ErrRealmAlreadyActivated;
      }
    }
    if (base::Error err = KeyHeldByAnother(*records, grant.ClientID, *key)) return err;

    Record record;
    record.schema = kRecordSchema;
    record.operation_id = grant.OperationID;
    record.deploy_request_id = grant.DeployRequestID;
    record.client_id = grant.ClientID;
    record.realm_id = grant.RealmID;
    record.kind = grant.Kind;
    record.repositories = grant.Repositories;
    // The canonical key from validateGrant is stored, not the text the grant carried.
    record.installation_public_key = *key;
    record.installation_fingerprint = grant.InstallationFingerprint;
    record.state = kStateStaged;
    record.created_at = now();
    record.expires_at = grant.ExpiresAt;
    if (base::Error err = atomicWriteJSON(recordPath(grant.OperationID), record, 0600)) return err;
    return renderAccessLocked();
  });
}

// A deadline equal to the given time counts as passed: a record expiring at 12:00 is expired at
// 12:00. Only records and receipts change here.
base::Result<int> Manager::expireStagedLocked(base::Time at) const {
  base::Result<std::vector<Record>> records = recordsLocked();
  if (!records) return base::Fail(records.error());
  int count = 0;
  for (Record& record : *records) {
    if (record.state != kStateStaged || record.expires_at > at) continue;
    record.state = kStateExpired;
    // If the third write fails, the error carries the count 2, and those two records stay expired.
    // The receipt goes only after its record is saved as expired.
    if (base::Error err = atomicWriteJSON(recordPath(record.operation_id), record, 0600)) {
      return base::Fail(base::Error::Typed(count, err.text(), err));
    }
    (void)std::remove(receiptPath(record.operation_id).c_str());
    ++count;
  }
  return count;
}

base::Error Manager::RecordProof(std::string_view operation_id, std::string_view client_id) const {
  // Both IDs are checked before operation_id is used to build a record path.
  if (!base::ParseUuid(operation_id)) return base::Error::New("proof operation_id must be a UUID");
  if (!base::ParseUuid(client_id)) return base::Error::New("proof client_id must be a UUID");
  return withStoreLock([&]() -> base::Error {
    base::Result<Record> judged = recordProofLocked(operation_id, client_id);
    return judged ? base::Error() : judged.error();
  });
}

base::Result<Record> Manager::recordProofLocked(std::string_view operation_id,
                                                std::string_view client_id) const {
  base::Result<Record> record = readRecord(recordPath(operation_id));
  if (!record) return record;
  const base::Time at = now();
  // The time is tested as well as the state, because an overdue record still says staged until
  // expireStagedLocked runs. A repeated proof overwrites the receipt with the newer time.
  if (record->client_id == client_id && record->state == kStateStaged && at < record->expires_at) {
    Receipt receipt{std::string(kReceiptSchema), std::string(operation_id), std::string(client_id),
                    at};
    if (base::Error err = atomicWriteJSON(receiptPath(operation_id), receipt, 0600)) {
      return base::Fail(err);
    }
    return record;
  }
  // An active client passes without a receipt being written, even after the staging deadline.
  if (record->client_id == client_id && record->state == kStateActive) return record;
  return base::Fail(base::Error::New("proof does not match one live staged or active client"));
}

// Judges by the grant's own deadline and the receipt, without reading the record. A missing
// receipt keeps its read error, so callers can tell it from a mismatch.
base::Error Manager::HasProof(const onboarding::ActivationGrant& grant) const {
  if (!(now() < grant.ExpiresAt)) {
    return base::Error::New("activation expired before possession proof was finalized");
  }
  base::Result<Receipt> receipt = readReceipt(receiptPath(grant.OperationID));
  if (!receipt) return receipt.error();
  if (receipt->operation_id != grant.OperationID || receipt->client_id != grant.ClientID ||
      receipt->at > grant.ExpiresAt) {
    return base::Error::New("possession receipt does not match activation");
  }
  return {};
}

}  // namespace torvex::activation
