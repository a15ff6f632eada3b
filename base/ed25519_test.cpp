/*
 * Checks the Ed25519 functions against published vectors, altered inputs, wrong lengths and the
 * openssl program. The vectors fix the exact bytes, while the refusal tests start from a signature
 * that verifies and change one thing at a time. The fixture at the end passes keys, messages and
 * signatures through files in a temporary directory, so that each side checks what the other
 * produced. Those tests need an executable at /usr/bin/openssl.
 */
#include "base/ed25519.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"

// POSIX leaves this declaration to the program; it is handed to posix_spawn so the child inherits
// the environment.
extern char** environ;

namespace torvex::base {
namespace {

// value() throws when the text is not hex, so a mistyped constant stops the test instead of being
// compared as an empty string.
std::string unhex(std::string_view text) { return HexDecode(text).value(); }

struct Rfc8032Vector {
  std::string_view seed;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

// RFC 8032 section 7.1, tests 1 and 2.
constexpr Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const Rfc8032Vector& v : kVectors) {
    Result<Ed25519PrivateKey> key = Ed25519FromSeed(unhex(v.seed));
    ASSERT_TRUE(key) << key.error().text();
    // Comparing as hex keeps a failure readable; the vectors are lower case because HexEncode
    // writes lower case.
    EXPECT_EQ(HexEncode(AsBytes(key->seed())), v.seed);
    EXPECT_EQ(HexEncode(AsBytes(key->public_key().bytes)), v.public_key);
    Result<std::string> sig = Ed25519Sign(*key, unhex(v.message));
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(HexEncode(*sig), v.signature);
    EXPECT_TRUE(Ed25519Verify(key->public_key(), unhex(v.message), *sig));
  }
}

// Starts from the second vector, whose one-byte message 0x72 is asserted to verify first;
// otherwise the refusals below could pass for an unrelated reason.
TEST(Ed25519, VerifyRefusesAlteredInput) {
  const Result<Ed25519PrivateKey> key = Ed25519FromSeed(unhex(kVectors[1].seed));
  ASSERT_TRUE(key);
  const Ed25519PublicKey& pub = key->public_key();
  const std::string message = "\x72";
  const std::string sig = unhex(kVectors[1].signature);
  ASSERT_TRUE(Ed25519Verify(pub, message, sig));

  EXPECT_FALSE(Ed25519Verify(pub, "\x73", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "", sig));
  // A signature is two 32-byte halves, so these offsets are the first and last byte of each.
  // Flipping the lowest bit changes offset 0 from 0x92 to 0x93.
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
    std::string bad = sig;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_FALSE(Ed25519Verify(pub, message, bad)) << at;
  }
  // Lengths 63, 65 and 0 are turned away by the length test before any OpenSSL call.
  EXPECT_FALSE(Ed25519Verify(pub, message, sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(pub, message, sig + "x"));
  EXPECT_FALSE(Ed25519Verify(pub, message, ""));
  // Another key, and bytes that are no curve point.
  const Result<Ed25519PrivateKey> other = Ed25519FromSeed(unhex(kVectors[0].seed));
  ASSERT_TRUE(other);
  EXPECT_FALSE(Ed25519Verify(other->public_key(), message, sig));
  // The bytes are set directly, since any 32 bytes can be held as a public key; the refusal has to
  // come from verification.
  Ed25519PublicKey junk;
  junk.bytes.fill(0xff);
  EXPECT_FALSE(Ed25519Verify(junk, message, sig));
}

TEST(Ed25519, LengthsChecked) {
  // 31 and 33 lie on either side of the one accepted length, 32.
  Result<Ed25519PrivateKey> short_seed = Ed25519FromSeed(std::string(31, 'x'));
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(short_seed.error().text(), "ed25519: bad seed length: 31");
  EXPECT_FALSE(Ed25519FromSeed(std::string(33, 'x')));

  Result<Ed25519PublicKey> pub = Ed25519PublicKey::FromBytes(unhex(kVectors[0].public_key));
  ASSERT_TRUE(pub);
  EXPECT_EQ(HexEncode(AsBytes(pub->bytes)), kVectors[0].public_key);
  Result<Ed25519PublicKey> bad = Ed25519PublicKey::FromBytes("short");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "ed25519: bad public key length: 5");
}

TEST(Ed25519, GeneratedKeysAreFreshAndWork) {
  Result<Ed25519PrivateKey> a = GenerateEd25519();
  Result<Ed25519PrivateKey> b = GenerateEd25519();
  ASSERT_TRUE(a && b);
  // Two independent 32-byte random seeds coincide with a chance of 1 in 2^256, so this does not
  // fail by luck.
  EXPECT_NE(a->seed(), b->seed());
  EXPECT_NE(a->public_key(), b->public_key());
  // Rebuilding from the stored seed must lead back to the stored public key, which shows that the
  // two halves of a generated key match.
  EXPECT_EQ(Ed25519FromSeed(AsBytes(a->seed()))->public_key(), a->public_key());
  const std::string sig = Ed25519Sign(*a, "message").value();
  EXPECT_TRUE(Ed25519Verify(a->public_key(), "message", sig));
  EXPECT_FALSE(Ed25519Verify(b->public_key(), "message", sig));
}

// Gives each test a fresh directory and the means to run openssl on files in it. SetUp creates the
// directory and TearDown removes it with everything the test or the child process left there.
class Ed25519Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ed25519-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the final
    // name is known only after it returns.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, std::string_view bytes) {
    const std::filesystem::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child process can read it. An existing file is truncated, as the rewrite of
    // "message" needs.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs /usr/bin/openssl with `args`; true on exit status 0.
  static bool openssl(std::vector<std::string> args) {
    // argv[0] is by convention the program name. It is inserted before any pointer is taken,
    // because inserting may move the strings and leave earlier pointers dangling.
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its "Signature Verified Successfully" chatter goes nowhere.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirection happens in the child only; the test's own standard output is untouched, and
    // the child's error output still shows.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawn(&pid, "/usr/bin/openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly; on failure there is no child to wait for.
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // The exit status has meaning only after a normal exit, so a child killed by a signal counts
    // as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path dir_;
};

TEST_F(Ed25519Cli, SignaturesMatchOpenSslCommandLine) {
  const Ed25519PrivateKey key = GenerateEd25519().value();
  // PKCS#8 DER of an Ed25519 seed: a fixed prefix, then the 32 seed bytes.
  const std::string der =
      unhex("302e020100300506032b657004220420") + std::string(AsBytes(key.seed()));
  const auto key_file = write("key.der", der);
  const std::string message = "torvex \x00\xff signed text" + std::string(1000, 'z');
  const auto message_file = write("message", message);
  const auto sig_file = dir_ / "sig";
  const auto pub_file = dir_ / "pub.der";

  // With -rawin the program signs the file's contents as the message instead of expecting a digest
  // prepared beforehand.
  ASSERT_TRUE(openssl({"pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", key_file, "-in",
                       message_file, "-out", sig_file}));
  const std::string cli_sig = read(sig_file);
  // Ed25519 is deterministic: the same key signs the same text identically.
  EXPECT_EQ(HexEncode(cli_sig), HexEncode(Ed25519Sign(key, message).value()));
  EXPECT_TRUE(Ed25519Verify(key.public_key(), message, cli_sig));

  // The command line derives the same public key and accepts our signature.
  ASSERT_TRUE(openssl(
      {"pkey", "-inform", "DER", "-in", key_file, "-pubout", "-outform", "DER", "-out", pub_file}));
  const std::string pub_der = read(pub_file);
  // The raw key is the last 32 bytes of the DER structure; without this check a shorter file would
  // make the subtraction below wrap around.
  ASSERT_GE(pub_der.size(), 32u);
  EXPECT_EQ(HexEncode(pub_der.substr(pub_der.size() - 32)),
            HexEncode(AsBytes(key.public_key().bytes)));
  const auto our_sig = write("our.sig", Ed25519Sign(key, message).value());
  EXPECT_TRUE(openssl({"pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey",
                       pub_file, "-in", message_file, "-sigfile", our_sig}));
  // The same arguments succeeded just above, so the refusal that follows comes from the one added
  // byte and not from a bad command line.
  write("message", message + ".");
  EXPECT_FALSE(openssl({"pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey",
                        pub_file, "-in", message_file, "-sigfile", our_sig}));
}

}  // namespace
}  // namespace torvex::base
