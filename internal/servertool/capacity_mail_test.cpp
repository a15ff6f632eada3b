/*
 * Compares one composed capacity mail, byte for byte, with its full expected text under a fixed
 * time zone.
 */
#include "internal/servertool/capacity_mail.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace torvex::servertool {
namespace {

// The Date header depends on the process's zone, so TZ is pinned to one hour east of UTC; tzset
// makes the C library take up each change.
TEST(CapacityMail, OneLinePerHeaderAndTheServerOnOneLine) {
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  serverconfig::Config config;
  config.SMTPFrom = "noreply@example.org";
  config.MessageIDDomain = "mail.example.org";
  config.ServerDisplayName = "Files\nof Example";
  storagewatch::Mail mail{"incident-1-error", "incident-1",
                          "Repositories: 1 MiB free of 16 MiB", "error"};
  // 1772373909 is 14:05:09 UTC on 1 March 2026, which one hour further east reads 15:05:09 +0100.
  EXPECT_EQ(capacityMailMessage(config, "ops@example.org", mail, base::Time::FromUnix(1772373909)),
            "From: noreply@example.org\r\n"
            "To: ops@example.org\r\n"
            "Subject: Torvex server capacity alert\r\n"
            "Message-ID: <capacity-incident-1-error@mail.example.org>\r\n"
            "Date: Sun, 01 Mar 2026 15:05:09 +0100\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "Server: Files of Example\r\n"
            "Repositories: 1 MiB free of 16 MiB\r\n");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace torvex::servertool
