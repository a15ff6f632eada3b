/*
 * Runs IsHTTPSOrigin over one table of accepted and one of refused URLs; a failure prints the URL
 * concerned.
 */
#include "pkg/serverconfig/origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvex::serverconfig {
namespace {

TEST(HTTPSOriginTest, Accepted) {
  // The accepted forms include an empty port, a bracketed IPv6 address with a port, and raw UTF-8
  // bytes in the host. That literal is split after \xbc because a hex escape would otherwise
  // swallow the following "c".
  for (const char* url :
       {"https://share.example.org", "https://share.example.org/",
        "https://share.example.org:8443/", "https://192.0.2.7", "https://[2001:db8::1]:443/",
        "https://user@share.example.org/", "https://xn--bcher-kva.example/",
        "https://b\xc3\xbc"
        "cher.example",
        "https://share.example.org:/"}) {
    EXPECT_TRUE(IsHTTPSOrigin(url)) << url;
  }
}

TEST(HTTPSOriginTest, Refused) {
  for (const char* url : {"",
                          "http://share.example.org/",
                          "HTTPS://share.example.org/",
                          "https:share.example.org",
                          "https://",
                          "https:///",
                          "https://:443/",
                          "https://share.example.org/links",
                          "https://share.example.org//",
                          "https://share.example.org/?",
                          "https://share.example.org/?a=b",
                          "https://share.example.org#top",
                          "https://share.example.org:https/",
                          "https://share example.org/",
                          "https://share.example.org\n",
                          "https://[::1/",
                          "https://[zz]/",
                          "https://sh%zzare.example.org/",
                          "https://a b@share.example.org/",
                          "ftp://share.example.org/"}) {
    EXPECT_FALSE(IsHTTPSOrigin(url)) << url;
  }
}

}  // namespace
}  // namespace torvex::serverconfig
