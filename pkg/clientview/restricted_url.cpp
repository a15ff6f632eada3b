/*
 * Decides from URL parts that are already parsed whether they name one of two fixed accounts; the
 * scheme is lower-cased first, the account must match exactly.
 */
#include "base/strings.hpp"
#include "pkg/clientview/url.hpp"

namespace torvex::clientview {
namespace {

constexpr std::string_view kClientAccount = "_torvex-client";
constexpr std::string_view kDataAccount = "_torvex-data";

}  // namespace

bool IsRestrictedTransport(const URLParts& url) {
  return base::ToLowerASCII(url.scheme) == "svn+ssh" && url.has_user &&
         (url.user == kClientAccount || url.user == kDataAccount) && !url.hostname.empty() &&
         !url.has_port && !url.has_query && !url.has_fragment;
}

}  // namespace torvex::clientview
