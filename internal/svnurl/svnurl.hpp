// Local file:// URLs through which server-side tools reach a repository.
#pragma once

#include <string>
#include <string_view>

namespace torvex::svnurl {

// "file://" and the path (made absolute with a leading "/" when it is not)
// with every byte that may not stand in a URL path percent-encoded; "/"
// stays as it is.
std::string File(std::string_view path);

}  // namespace torvex::svnurl
