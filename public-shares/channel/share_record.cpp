/*
 * Turns the text of a stored share channel into a Record and refuses one whose parts contradict
 * each other. loadPath reads the bounded file and hands its text to parseRecord, which decodes the
 * value, looks at what follows it and runs validateRecord. That check ends in validateCredentials
 * when the record still carries a manifest. Read errors pass through as they are, while decoding
 * and validation failures are wrapped under one common message.
 */
#include "public-shares/channel/share_record.hpp"

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/channel/stored_file.hpp"
#include "public-shares/slug/slug.hpp"

namespace torvex::publicshares::channel {

namespace {

const base::Error errInvalid = base::Error::New("stored public share channel is invalid");

base::Error invalid(const base::Error& cause) {
  return base::Error::Wrapping(cause, errInvalid.text());
}

bool isHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Pairs credentials with declared recipients one to one; the caller must have made sure that
// Manifest is set. With " Ann" and "BOB" declared, stored "ann" and "bob" pass. Stored "ann" twice
// has the right count, but the second finds its slot already matched and is refused.
base::Error validateCredentials(const Record& record) {
  const std::vector<std::string>& declared = record.Manifest->Recipients;
  if (record.Recipients.size() != declared.size()) {
    return base::Error::New("record credential count conflicts with recipients");
  }
  std::vector<bool> matched(declared.size(), false);
  for (const RecipientCredential& credential : record.Recipients) {
    bool found = false;
    // The stored address must already be in canonical form: a stored "Ann" is refused, not folded
    // to "ann".
    if (credential.email == canonicalEmail(credential.email)) {
      for (std::size_t i = 0; i < declared.size() && !found; ++i) {
        if (!matched[i] && canonicalEmail(declared[i]) == credential.email) {
          matched[i] = found = true;
        }
      }
    }
    // The length is tested here because isHex accepts an empty string.
    if (!found || credential.token_sha256.size() != 64) {
      return base::Error::New("record recipient credential is invalid");
    }
    if (!isHex(credential.token_sha256)) {
      return base::Error::New("record recipient digest is invalid");
    }
    if (!base::IsCanonicalUuid(credential.epoch)) {
      return base::Error::New("record recipient epoch is invalid");
    }
  }
  return {};
}

}  // namespace

std::string Record::String() const { return Alias + "/" + ChannelID + " (" + State + ")"; }

base::Error validateRecord(const Record& record) {
  if (record.Schema != kShareRecordSchema || record.CreatedAt.is_zero() ||
      record.UpdatedAt < record.CreatedAt) {
    return base::Error::New("record metadata is invalid");
  }
  if (!base::IsCanonicalUuid(record.ChannelID) || !base::IsCanonicalUuid(record.OwnerRealm) ||
      !base::IsCanonicalUuid(record.RepoID)) {
    return base::Error::New("record identifier is invalid");
  }
  if (base::Result<std::string> address = slug::Path(record.Alias, record.Slug); !address) {
    return address.error();
  }
  if (record.State == "active") {
    if (!record.Manifest || record.DeletedAt) {
      return base::Error::New("active record lifecycle is invalid");
    }
  } else if (record.State == "revoked") {
    if (!record.Manifest || !record.RevokedAt || record.DeletedAt) {
      return base::Error::New("revoked record lifecycle is invalid");
    }
  } else if (record.State == "deleted") {
    if (record.Manifest || !record.Recipients.empty() || !record.DeletedAt) {
      return base::Error::New("deleted record retained private state");
    }
    // Returns before the manifest is dereferenced below, since a deleted record has none.
    return {};
  } else {
    return base::Error::New("record state is invalid");
  }
  const manifest::Share& share = *record.Manifest;
  // Validate returns an error that tests true on failure; its own text is dropped for the message
  // below.
  if (share.OwnerRealm != record.OwnerRealm || share.RepoID != record.RepoID ||
      share.Slug != record.Slug || share.Validate()) {
    return base::Error::New("record declaration conflicts with envelope");
  }
  return validateCredentials(record);
}

base::Result<Record> loadPath(const std::string& path) {
  base::Result<std::string> text = readStoredFile(path, kShareRecordLimit);
  if (!text) return base::Fail(text.error());
  return parseRecord(*text);
}

base::Result<Record> parseRecord(std::string_view text) {
  Record record;
  base::Result<std::size_t> end = base::json::DecodeFirst(text, record);
  if (!end) return base::Fail(invalid(end.error()));
  // DecodeFirst stops at the end of the first value, so a second value would go unnoticed without
  // this look at the tail.
  if (base::json::InspectTail(text, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("stored public share channel has trailing data"));
  }
  if (base::Error err = validateRecord(record)) return base::Fail(invalid(err));
  return record;
}

}  // namespace torvex::publicshares::channel
