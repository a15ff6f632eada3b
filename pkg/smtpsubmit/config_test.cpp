#include "pkg/smtpsubmit/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace torvex::smtpsubmit {
namespace {

Config Relay() {
  Config c;
  c.Address = "smtp.example.org:587";
  c.ServerName = "smtp.example.org";
  c.Username = "mailer";
  c.Password = "secret";
  c.TLSMode = "starttls";
  return c;
}

// Plain SMTP without login to `address`.
Config Plain(const std::string& address) {
  Config c;
  c.Address = address;
  c.TLSMode = "none";
  return c;
}

TEST(ValidateConfigTest, AcceptedSettings) {
  struct Case {
    std::string name;
    std::function<void(Config&)> apply;
  };
  const Case cases[] = {
      {"starttls with login", [](Config&) {}},
      {"implicit", [](Config& c) { c.TLSMode = "implicit"; }},
      {"no login", [](Config& c) { c.Username.clear(), c.Password.clear(); }},
      {"plain to 127.0.0.1", [](Config& c) { c = Plain("127.0.0.1:25"); }},
      {"plain to 127.9.8.7", [](Config& c) { c = Plain("127.9.8.7:25"); }},
      {"plain to [::1]", [](Config& c) { c = Plain("[::1]:25"); }},
      {"plain to LocalHost", [](Config& c) { c = Plain("LocalHost:25"); }},
      {"IPv6 relay", [](Config& c) { c.Address = "[2001:db8::1]:465"; }},
      {"empty port", [](Config& c) { c.Address = "smtp.example.org:"; }},
      {"255-byte client name", [](Config& c) { c.ClientName = std::string(255, 'h'); }},
  };
  for (const Case& c : cases) {
    Config config = Relay();
    c.apply(config);
    base::Error err = ValidateConfig(config);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
  }
}

TEST(ValidateConfigTest, RefusalsInRuleOrder) {
  struct Case {
    std::string name;
    std::function<void(Config&)> apply;
    std::string want;
  };
  const Case cases[] = {
      {"no port", [](Config& c) { c.Address = "smtp.example.org"; },
       "SMTP address must be host:port"},
      {"two colons", [](Config& c) { c.Address = "a:b:25"; }, "SMTP address must be host:port"},
      {"bare IPv6", [](Config& c) { c.Address = "::1"; }, "SMTP address must be host:port"},
      {"bracket without port", [](Config& c) { c.Address = "[::1]"; },
       "SMTP address must be host:port"},
      {"stray bracket", [](Config& c) { c.Address = "a]:25"; }, "SMTP address must be host:port"},
      {"address checked before mode", [](Config& c) { c.Address = "nowhere", c.TLSMode = "bogus"; },
       "SMTP address must be host:port"},
      {"client name with blank", [](Config& c) { c.ClientName = "my host"; },
       "invalid SMTP client name"},
      {"client name with LF", [](Config& c) { c.ClientName = "host\n"; },
       "invalid SMTP client name"},
      {"256-byte client name", [](Config& c) { c.ClientName = std::string(256, 'h'); },
       "invalid SMTP client name"},
      {"plain to a host name", [](Config& c) { c.TLSMode = "none"; },
       "plaintext SMTP is allowed only on loopback"},
      {"plain to a routable address",
       [](Config& c) { c.Address = "192.0.2.1:25", c.TLSMode = "none"; },
       "plaintext SMTP is allowed only on loopback"},
      {"plain to localhost.example",
       [](Config& c) { c.Address = "localhost.example:25", c.TLSMode = "none"; },
       "plaintext SMTP is allowed only on loopback"},
      {"blank server name", [](Config& c) { c.ServerName = " \t"; },
       "SMTP TLS server_name is required"},
      {"implicit without server name",
       [](Config& c) { c.TLSMode = "implicit", c.ServerName.clear(); },
       "SMTP TLS server_name is required"},
      {"upper-case mode", [](Config& c) { c.TLSMode = "STARTTLS"; },
       "unsupported SMTP TLS mode \"STARTTLS\""},
      {"empty mode", [](Config& c) { c.TLSMode.clear(); }, "unsupported SMTP TLS mode \"\""},
      {"login over plain", [](Config& c) { c.Address = "127.0.0.1:25", c.TLSMode = "none"; },
       "SMTP authentication requires TLS and a password"},
      {"login without password", [](Config& c) { c.Password.clear(); },
       "SMTP authentication requires TLS and a password"},
      {"CR in user name", [](Config& c) { c.Username = "mail\rer"; },
       "SMTP credentials contain forbidden characters"},
      {"NUL in password", [](Config& c) { c.Password = std::string("se\0cret", 7); },
       "SMTP credentials contain forbidden characters"},
      {"LF in password without user", [](Config& c) { c.Username.clear(), c.Password = "x\n"; },
       "SMTP credentials contain forbidden characters"},
  };
  for (const Case& c : cases) {
    Config config = Relay();
    c.apply(config);
    EXPECT_EQ(ValidateConfig(config).text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvex::smtpsubmit
