#include "pkg/smtpsubmit/cert_pool.hpp"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/command.hpp"
#include "base/files.hpp"

namespace torvex::smtpsubmit {
namespace {

class CertPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("cert-pool-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A self-signed CA certificate made by openssl, as PEM text.
  std::string MakeCA(const std::string& name) {
    const std::string cert = dir_ + "/" + name + ".pem";
    base::Command cmd;
    cmd.path = "/usr/bin/openssl";
    cmd.args = {
        "req",  "-x509", "-newkey", "ed25519", "-nodes", "-keyout",    dir_ + "/" + name + ".key",
        "-out", cert,    "-days",   "2",       "-subj",  "/CN=" + name};
    cmd.env = {"PATH=/usr/bin:/bin"};
    cmd.stderr_to = base::Output::Capture(4096);
    base::Result<base::CommandResult> run = cmd.run(base::Background());
    EXPECT_TRUE(run && run->state.success()) << (run ? run->stderr_data : run.error().text());
    std::ifstream in(cert);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(CertPoolTest, AddsEveryCertificateBlock) {
  base::Result<CertPool> pool = CertPool::Empty();
  ASSERT_TRUE(pool) << pool.error().text();
  const std::string text = "leading text\n" + MakeCA("one") + "-----BEGIN PRIVATE KEY-----\n" +
                           "AAAA\n-----END PRIVATE KEY-----\n" + MakeCA("two");
  EXPECT_EQ(pool->AppendCertsFromPEM(text), 2u);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(pool->store());
  EXPECT_EQ(sk_X509_OBJECT_num(objects), 2);
}

TEST_F(CertPoolTest, TextWithoutCertificatesAddsNone) {
  base::Result<CertPool> pool = CertPool::Empty();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->AppendCertsFromPEM(""), 0u);
  EXPECT_EQ(pool->AppendCertsFromPEM("not a certificate\n"), 0u);
  EXPECT_EQ(pool->AppendCertsFromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n"
                                     "-----END CERTIFICATE-----\n"),
            0u);
}

TEST_F(CertPoolTest, SystemPoolTakesMore) {
  base::Result<CertPool> pool = CertPool::System();
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ(pool->AppendCertsFromPEM(MakeCA("extra")), 1u);
}

}  // namespace
}  // namespace torvex::smtpsubmit
