// Host and port of a TCP endpoint address.
#pragma once

#include <string_view>

namespace torvex::publicshares::linkservice {

// "host:port" or "[host]:port" (IPv6 in brackets); the port may be empty.
bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port);

}  // namespace torvex::publicshares::linkservice
