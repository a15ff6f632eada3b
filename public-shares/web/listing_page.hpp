// The page of a share's files: the folder tree with download links, and,
// with bundles, the form that wraps it.
#pragma once

#include <cstdint>
#include <string>

#include "base/http.hpp"
#include "public-shares/listing/tree.hpp"
#include "public-shares/web/html.hpp"

namespace torvex::publicshares::web {

struct listingPage {
  std::string Alias;
  std::string Slug;
  std::int64_t Count = 0;  // 0 shows only the empty state
  std::string PublishedDate;
  std::string DateLabel;
  std::string TotalSize;
  std::string BundleURL;
  std::string LatestURL;
  listing::listingDirectory Tree;
  bool Bundles = false;
  bool SelectionNotice = false;
  std::string ChangeNotice;
  std::string SessionDeadline;
  bool SessionBar = false;
  html::TrustedMarkup BrandSymbol;
  html::TrustedMarkup BrandWordmark;
  html::TrustedMarkup DownloadIcon;
  html::TrustedMarkup ArchiveIcon;
  // The listing base with the owner colours and, at its end, any
  // countdown rules: the policy hash covers all of it.
  html::TrustedStylesheet CSS;
  html::TrustedURL OwnerLogo;
  bool HasOwnerLogo = false;
};

// Status 200 with the page's own policy.
void renderListing(base::HTTPResponse& w, const listingPage& page);

}  // namespace torvex::publicshares::web
