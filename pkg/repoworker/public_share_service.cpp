#include "pkg/repoworker/public_share_service.hpp"

#include "base/strings.hpp"
#include "base/time.hpp"
#include "base/url.hpp"

namespace torvex::repoworker {

namespace channel = publicshares::channel;
using control::v1::PublicShareSummary;

const base::Error ErrPublicShareRejected = base::Error::New("public share request rejected");

namespace {

// RFC 3986 unreserved characters and the sub-delimiters a path segment may
// keep as they are.
bool keptInSegment(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (keptInSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

}  // namespace

std::string publicShareRecipientURL(std::string_view base_url, std::string_view alias,
                                    std::string_view slug) {
  base::Result<base::URLParts> url = base::ParseURL(base_url);
  if (!url || base::ToLowerASCII(url->scheme) != "https" || url->hostname.empty() ||
      url->has_user || url->has_query || url->has_fragment ||
      !(url->path.empty() || url->path == "/")) {
    return "";
  }
  return "https://" + url->authority + "/" + escapeSegment(alias) + "/" + escapeSegment(slug);
}

base::Result<std::vector<PublicShareSummary>> publicShareSummaries(
    std::string_view base_url, const std::vector<channel::Record>& records) {
  std::vector<PublicShareSummary> out;
  out.reserve(records.size());
  for (const channel::Record& record : records) {
    if (!record.Manifest) {
      return base::Fail(base::Error::New("public share channel record is incomplete"));
    }
    const publicshares::manifest::Share& share = *record.Manifest;
    PublicShareSummary s;
    s.invitation_message = share.InvitationMessage;
    s.public_url = publicShareRecipientURL(base_url, record.Alias, record.Slug);
    s.channel_id = record.ChannelID;
    s.repo_id = record.RepoID;
    s.alias = record.Alias;
    s.slug = record.Slug;
    s.state = record.State;
    s.source_root = share.SourceRoot;
    s.recipients = share.Recipients;
    s.password_protected = !share.Password.empty();
    s.do_not_follow = share.DoNotFollow;
    for (const publicshares::manifest::Object& object : share.Objects) {
      s.object_map.push_back({object.PublicID, object.RepoPath, object.DisplayName, object.Size});
    }
    s.updated_at = base::FormatRFC3339(record.UpdatedAt);
    out.push_back(std::move(s));
  }
  return out;
}

base::Error classifyPublicShareError(const base::Error& err) {
  for (const base::Error* refusal : {&channel::ErrNotFound, &channel::ErrForbidden}) {
    if (err.is(*refusal)) {
      return base::Error::Wrapping(ErrPublicShareRejected,
                                   "public share request rejected: " + err.text());
    }
  }
  return err;
}

base::Result<std::vector<PublicShareSummary>> ChannelPublicShareService::ListOwnedRepositories(
    const base::Context& ctx, const std::string& owner_realm,
    const std::vector<std::string>& repo_ids) const {
  if (!Channels) return base::Fail(base::Error::New("public share channel store is unavailable"));
  base::Result<std::vector<channel::Record>> records =
      Channels->ListOwnedRepositories(ctx, owner_realm, repo_ids);
  if (!records) return base::Fail(classifyPublicShareError(records.error()));
  return publicShareSummaries(BaseURL, *records);
}

}  // namespace torvex::repoworker
