// The one URL form a view may hand a client: svn+ssh to one of the two
// client accounts, nothing that could redirect it elsewhere.
#pragma once

#include "base/url.hpp"

namespace torvex::clientview {

using base::ParseURL;
using base::URLParts;

// The URL parses with scheme svn+ssh (any letter case), user name exactly
// _torvex-client or _torvex-data, a host, and no port, query or fragment.
// A password is not looked at here.
bool IsRestrictedTransport(const URLParts& url);

}  // namespace torvex::clientview
