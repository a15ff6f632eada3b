/*
 * Checks the signify reader against the real signify-openbsd tool and against a table of damaged
 * files. One test takes keys and signatures from the tool to the code here, the next takes those
 * of the SignifyKey helper to the tool, so both sides have to agree on the format. The table then
 * applies each change to a good key and a good signature and compares the lenient reading of the
 * one with the strict reading of the other. The last tests cover verification's strict reading of
 * the key file and a foreign algorithm mark.
 */
#include "internal/releaseenvelope/signify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/command.hpp"
#include "base/context.hpp"
#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "internal/releaseenvelope/testing.hpp"

namespace torvex::releaseenvelope {
namespace {

using testing::SignifyKey;

const std::string kMessage = "{\"schema_version\":1,\"release_id\":\"r7\"}\n";

using base::testing::ReadText;
using base::testing::WriteText;

// Gives each test a fresh temporary directory and the path of the signify tool. A missing tool
// fails the tests rather than skipping them.
class SignifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("signify-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    // Set before the tool is looked up, so TearDown, which GoogleTest calls even when SetUp fails,
    // can still remove the directory if the tool is missing.
    dir_ = *dir;
    const char* path = std::getenv("PATH");
    // getenv returns null when PATH is unset, hence the fallback to an empty string.
    base::Result<std::string> tool = base::LookPath("signify-openbsd", path ? path : "");
    ASSERT_TRUE(tool) << tool.error().text() << " (installed by scripts/setup)";
    signify_ = *tool;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs signify-openbsd; returns its exit code and keeps its error output.
  int Signify(std::vector<std::string> args) {
    base::Command cmd;
    cmd.path = signify_;
    cmd.args = std::move(args);
    cmd.stderr_to = base::Output::Capture(4096);
    base::Result<base::CommandResult> r = cmd.run(base::Background());
    EXPECT_TRUE(r) << r.error().text();
    // A command that could not be run has already failed the test through the expectation above.
    // The -1 keeps callers that want exit code 0 from going on as if it had succeeded.
    if (!r) return -1;
    // Overwritten by each run that yields a result, so a failure message shows the output of the
    // latest one.
    stderr_ = r->stderr_data;
    return r->state.exit_code;
  }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::string dir_;
  std::string signify_;
  std::string stderr_;
};

TEST_F(SignifyTest, KeysAndSignaturesOfTheSignifyTool) {
  // -n makes the tool create the key without asking for a passphrase, which an unattended test
  // could not answer.
  ASSERT_EQ(Signify({"-G", "-n", "-c", "torvex release", "-p", Path("key.pub"), "-s",
                     Path("key.sec")}),
            0)
      << stderr_;
  WriteText(Path("channel.json"), kMessage);
  ASSERT_EQ(Signify({"-S", "-s", Path("key.sec"), "-m", Path("channel.json"), "-x",
                     Path("channel.json.sig")}),
            0)
      << stderr_;
  const std::string pub = ReadText(Path("key.pub"));
  const std::string sig = ReadText(Path("channel.json.sig"));

  base::Result<std::string> canonical = CanonicalSignifyPublicKey(pub);
  ASSERT_TRUE(canonical) << canonical.error().text();
  // The tool already writes a comment line and a base64 line, each ending in LF, so canonicalising
  // must change nothing.
  EXPECT_EQ(*canonical, pub);

  base::Error err = VerifySignifySignature(pub, kMessage, sig);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the signature
  // was accepted.
  EXPECT_FALSE(err) << err.text();

  // Tries the first, a middle and the last byte. Flipping one bit keeps the length the same, so
  // only the content can give the change away.
  for (std::size_t at : {std::size_t{0}, kMessage.size() / 2, kMessage.size() - 1}) {
    std::string changed = kMessage;
    changed[at] ^= 0x01;
    EXPECT_EQ(VerifySignifySignature(pub, changed, sig).text(),
              "release signature verification failed")
        << "byte " << at;
  }

  // A signature by another key is told apart by its key number alone.
  base::Result<SignifyKey> other = SignifyKey::Generate();
  ASSERT_TRUE(other) << other.error().text();
  base::Result<std::string> foreign = other->Sign(kMessage);
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_EQ(VerifySignifySignature(pub, kMessage, *foreign).text(),
            "release signature was made with a different key");
}

// Covers the opposite direction: if the helper wrote files that only the code here accepts, the
// table test below would prove little, so the tool has to accept them too.
TEST_F(SignifyTest, TestKeysAndSignaturesPassTheSignifyTool) {
  base::Result<SignifyKey> key = SignifyKey::Generate("tester");
  ASSERT_TRUE(key) << key.error().text();
  base::Result<std::string> sig = key->Sign(kMessage);
  ASSERT_TRUE(sig) << sig.error().text();
  WriteText(Path("t.pub"), key->PublicKeyFile());
  WriteText(Path("manifest.json"), kMessage);
  WriteText(Path("manifest.json.sig"), *sig);
  EXPECT_EQ(Signify({"-V", "-q", "-p", Path("t.pub"), "-x", Path("manifest.json.sig"), "-m",
                     Path("manifest.json")}),
            0)
      << stderr_;
  EXPECT_FALSE(VerifySignifySignature(key->PublicKeyFile(), kMessage, *sig));

  // The tool refuses what the checks here refuse.
  WriteText(Path("manifest.json"), kMessage + " ");
  EXPECT_NE(Signify({"-V", "-q", "-p", Path("t.pub"), "-x", Path("manifest.json.sig"), "-m",
                     Path("manifest.json")}),
            0);
}

// Changes of a well-formed signify file and how each of the two readings
// takes them: the key's canonical form, and the signature read for
// verification. An empty expectation means accepted.
struct Reading {
  std::string name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  std::string (*change)(std::string);
  // The full text for the key, whereas signature_error leaves out the "parse release signature: "
  // prefix, which the test adds.
  std::string canonical_error;
  std::string signature_error;
};

// The search goes on behind the inserted text. When "\n" becomes "\r\n", the new LF would
// otherwise be found again and the loop would never end. `from` must not be empty.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Grows the comment line until the file is `size` bytes long.
std::string PadTo(std::string file, std::size_t size) {
  // The file must not be longer than `size`, because the unsigned subtraction would wrap round to
  // a huge count.
  file.insert(file.find('\n'), size - file.size(), 'x');
  return file;
}

// The changes expect a file of two lines, each ending in LF. In "three lines" an added LF leaves
// an empty third piece once the final LF is stripped. With CR LF the signature file still ends in
// LF, so it gets as far as the comment check, which finds the CR. The 2048 and 2049 byte cases sit
// on either side of the size limit, and the larger one is refused before its lines are looked at.
const std::vector<Reading>& Readings() {
  static const std::vector<Reading> kReadings = {
      {"as written", [](std::string f) { return f; }, "", ""},
      {"CR LF", [](std::string f) { return ReplaceAll(f, "\n", "\r\n"); }, "",
       "invalid signify comment"},
      {"no final LF", [](std::string f) { return f.substr(0, f.size() - 1); }, "",
       "invalid signify file"},
      {"lone CR", [](std::string f) { return f.insert(5, "\r"); },
       "invalid signify public key line ending", "invalid signify comment"},
      {"bare prefix",
       [](std::string f) { return "untrusted comment: " + f.substr(f.find('\n')); },
       "invalid signify public key comment", "invalid signify comment"},
      {"other comment", [](std::string f) { return "trusted comment: x" + f.substr(f.find('\n')); },
       "invalid signify public key comment", "invalid signify comment"},
      {"three lines", [](std::string f) { return f + "\n"; },
       "invalid signify public key comment", "invalid signify comment"},
      {"padding changed",
       [](std::string f) {
         // The LF comes off first so that back() is the last base64 character; it is put back
         // afterwards.
         f.pop_back();
         // A 42-byte key payload encodes to 56 characters without padding, so it gains a surplus
         // "=". A 74-byte signature payload encodes to 100 characters ending in one "=", so it
         // loses the one it needs. One entry thus covers both kinds of wrong padding.
         return (f.back() == '=' ? f.substr(0, f.size() - 1) : f + "=") + "\n";
       },
       "invalid signify public key payload", "invalid signify base64 payload"},
      {"blank inside base64",
       [](std::string f) { return f.insert(f.find('\n') + 5, " "); },
       "invalid signify public key payload", "invalid signify base64 payload"},
      {"2048 bytes", [](std::string f) { return PadTo(f, 2048); }, "", ""},
      {"2049 bytes", [](std::string f) { return PadTo(f, 2049); }, "invalid signify public key",
       "invalid signify file"},
      {"NUL", [](std::string f) { return f.insert(20, 1, '\0'); }, "invalid signify public key",
       "invalid signify file"},
      {"empty", [](std::string) { return std::string(); }, "invalid signify public key",
       "invalid signify file"},
  };
  return kReadings;
}

TEST_F(SignifyTest, TableOfReadings) {
  base::Result<SignifyKey> key = SignifyKey::Generate();
  ASSERT_TRUE(key) << key.error().text();
  const std::string pub = key->PublicKeyFile();
  base::Result<std::string> sig = key->Sign(kMessage);
  ASSERT_TRUE(sig) << sig.error().text();

  for (const Reading& r : Readings()) {
    // Adds the name of the entry to any failure in this round, as all entries share the same
    // expectations.
    SCOPED_TRACE(r.name);
    const std::string changed_key = r.change(pub);
    base::Result<std::string> canonical = CanonicalSignifyPublicKey(changed_key);
    if (r.canonical_error.empty()) {
      ASSERT_TRUE(canonical) << canonical.error().text();
      // The canonical form of a key is the same key whatever its spelling,
      // and a fixed point.
      EXPECT_EQ(CanonicalSignifyPublicKey(*canonical).value_or(""), *canonical);
      // The accepted spellings all come back to the original file, except the padded one: its
      // longer comment belongs to the canonical form and stays.
      EXPECT_EQ(*canonical, r.name == "2048 bytes" ? changed_key : pub);
    } else {
      // Not a fatal check, so the signature half of the entry still runs; the guard below keeps
      // error() from being asked of a result that holds a value.
      EXPECT_FALSE(canonical);
      if (!canonical) {
        EXPECT_EQ(canonical.error().text(), r.canonical_error);
      }
    }

    const std::string want_sig =
        r.signature_error.empty() ? "" : "parse release signature: " + r.signature_error;
    // The key stays unchanged here, so an error can only come from the altered signature. An
    // accepted signature gives an empty text, which matches the empty want_sig.
    EXPECT_EQ(VerifySignifySignature(pub, kMessage, r.change(*sig)).text(), want_sig);
  }
}

// Shows that verification does not canonicalise the key for its caller: a key without its final LF
// is refused outright. In the second case the 74-byte signature payload fails where 42 bytes are
// wanted.
TEST_F(SignifyTest, KeyFileIsReadStrictlyForVerification) {
  base::Result<SignifyKey> key = SignifyKey::Generate();
  ASSERT_TRUE(key) << key.error().text();
  base::Result<std::string> sig = key->Sign(kMessage);
  ASSERT_TRUE(sig) << sig.error().text();
  std::string pub = key->PublicKeyFile();
  // Canonicalising accepts this spelling; verification asks for the
  // canonical form.
  pub.pop_back();
  EXPECT_EQ(VerifySignifySignature(pub, kMessage, *sig).text(),
            "parse release key: invalid signify file");
  // A signature file handed over as the key has the wrong payload size.
  EXPECT_EQ(VerifySignifySignature(*sig, kMessage, *sig).text(),
            "parse release key: invalid signify base64 payload");
}

TEST_F(SignifyTest, AlgorithmOtherThanEd) {
  base::Result<SignifyKey> key = SignifyKey::Generate();
  ASSERT_TRUE(key) << key.error().text();
  base::Result<std::string> sig = key->Sign(kMessage);
  ASSERT_TRUE(sig) << sig.error().text();
  // "Ed" begins the base64 text with "RW"; "Xd" with "WG", the rest alike.
  std::string other = *sig;
  const std::size_t line = other.find('\n') + 1;
  // Two base64 characters carry 12 bits: the first byte and the upper half of the second. "E" and
  // "X" differ only in that first byte and "d" is common to both, so swapping these two characters
  // leaves the rest of the payload intact.
  ASSERT_EQ(other.substr(line, 2), "RW");
  other.replace(line, 2, "WG");
  EXPECT_EQ(VerifySignifySignature(key->PublicKeyFile(), kMessage, other).text(),
            "parse release signature: unsupported signify algorithm");
  std::string pub = key->PublicKeyFile();
  pub.replace(pub.find('\n') + 1, 2, "WG");
  // The canonical reading has one message for every payload fault, while verification names the
  // unsupported algorithm separately.
  EXPECT_EQ(CanonicalSignifyPublicKey(pub).error().text(), "invalid signify public key payload");
}

}  // namespace
}  // namespace torvex::releaseenvelope
