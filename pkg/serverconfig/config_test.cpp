/*
 * Runs LoadFor against real files and compares the resulting Config, or the exact error text, with
 * what is expected. A fixture fills a temporary directory with keys, a CA, secrets and a logo, and
 * builds a File record that points at them. Tests edit that record, encode it to server.json and
 * load it with a mask of secrets. Two tables hold the bulk of the cases, one for refusals and one
 * for accepted variants; the cases of a table share one directory, so files written by an earlier
 * case stay for the later ones. Tests of size and decoding write the JSON text directly, because a
 * File record cannot express those inputs. ssh-keygen and openssl must be installed, as the
 * fixture runs both before each of its tests.
 */
#include "pkg/serverconfig/config.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "pkg/serverconfig/testing.hpp"
#include "pkg/sshkey/authorized_keys.hpp"
#include "pkg/sshkey/fingerprint.hpp"

namespace torvex::serverconfig {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::ReadFile;
using testing::RunTool;
using testing::TempDir;
using testing::WriteFile;

// Encodes a width by height RGBA picture in memory with libpng's simplified API, calling the
// writer twice: once to learn the size and once to fill the buffer. The result goes through the
// loader's logo handling, so it has to be a real PNG and not just a matching signature.
std::string MakePng(int width, int height) {
  // The braces zero the fields that are not set below, among them the opaque pointer, which libpng
  // expects to be null at the start. Without the version field libpng refuses the structure.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE works from width, height and format, so these have to be set first. A 40 by 20
  // picture takes 40 * 20 * 4 = 3200 bytes.
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  // The cast keeps the low eight bits, which gives a varied but repeatable pattern: byte 36 is
  // 252, and byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<png_byte>(i * 7);
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and stores the number of bytes needed in size, which
  // then sizes the string for the second call.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  // The second call sets size to the bytes it really wrote. Cutting the string to that length
  // keeps stray zero bytes off the end of the file.
  out.resize(size);
  return out;
}

// Encodes a plain grey RGB picture with TurboJPEG. As with MakePng, the content is valid, so a
// test that uses it is about the file name or media type and not about broken image data.
std::string MakeJpeg(int width, int height) {
  tjhandle tj = tjInitCompress();
  // Three bytes per pixel, so 30 by 30 needs 2700. The cast comes first so that the whole product
  // is computed in size_t and not in int.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 0x80);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The null buf makes TurboJPEG allocate the output itself, which is why it has to be released
  // with tjFree. A pitch of 0 means that the rows are packed without padding, as the vector above
  // holds them.
  EXPECT_EQ(
      tjCompress2(tj, pixels.data(), width, 0, height, TJPF_RGB, &buf, &size, TJSAMP_444, 90, 0),
      0);
  // The bytes are copied into the string before tjFree releases the buffer they come from.
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// A complete configuration whose every file lives in one temp dir: keys
// from ssh-keygen, a CA from openssl, secrets with the right modes.
class LoadForTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object and calls this for each test, so a test may delete or
  // overwrite these files without harm to the next one. The secrets use WriteFile's default mode,
  // which the loader accepts for secret files; programs and the logo get modes that others may
  // read.
  void SetUp() override {
    // 32 bytes is the shortest pepper the loader takes, so the complete configuration sits right
    // at that limit; the refusal table tries 31.
    WriteFile(dir_ / "secrets/otp-pepper", base::Base64Encode(std::string(32, 'p')) + "\n");
    // 48 bytes encode to 64 characters without padding. The CR LF ending checks that a key file
    // with such line ends still decodes to the bare key.
    WriteFile(dir_ / "secrets/zizuz", base::Base64Encode(std::string(48, 'z')) + "\r\n");
    // The blank inside the password must survive loading while the line feed at the end must go;
    // the first test expects "s3cret pass".
    WriteFile(dir_ / "secrets/smtp-password", "s3cret pass\n");
    // A stub is enough, because the loader's activation checks look at the file and its mode. The
    // mode matters: group or others may not have write permission.
    WriteFile(dir_ / "bin/svn", "#!/bin/sh\n", 0755);
    WriteFile(dir_ / "bin/svnserve", "#!/bin/sh\n", 0755);
    WriteFile(dir_ / "logo.png", MakePng(40, 20), 0644);
    // ssh-keygen does not create the directory for its output file, so it has to exist before the
    // first Keygen call.
    ASSERT_EQ(::mkdir((dir_ / "keys").c_str(), 0700), 0);
    Keygen("worker", "ed25519", "worker@test");
    // Makes a self-signed certificate to serve as ca_file. The option -nodes leaves the key
    // without a passphrase, so openssl does not stop to ask for one. The key file ca.key is used
    // later as a PEM file that holds no certificate.
    ASSERT_EQ(RunTool("openssl",
                      {"req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", dir_ / "ca.key",
                       "-out", dir_ / "ca.pem", "-days", "2", "-subj", "/CN=Torvex Test CA"})
                  .exit_code,
              0);
  }

  // ssh-keygen's key pair <dir>/keys/<name> and <name>.pub.
  void Keygen(const std::string& name, const std::string& type, const std::string& comment,
              const std::string& passphrase = "") {
    // The passphrase is passed with -N even when it is empty, since ssh-keygen would otherwise
    // prompt for it. Each name may be used once per test: for an existing file ssh-keygen asks
    // whether to overwrite it.
    std::vector<std::string> args = {
        "-q", "-t", type, "-N", passphrase, "-C", comment, "-f", dir_ / ("keys/" + name)};
    // Ed25519 keys have a fixed length, so the size is given for RSA alone.
    if (type == "rsa") args.insert(args.end(), {"-b", "2048"});
    testing::ToolRun run = RunTool("ssh-keygen", args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  // Returns a record that loads with every mask, so a test that changes one value knows that this
  // value caused the outcome. Paths below the fixture directory name files made by SetUp; those
  // below /var, /srv and /usr are judged as text and need not exist. Some values are deliberately
  // untidy to show what the loader cleans. Left unset, to exercise defaults, are the recovery
  // contact, the state root, the trash root, connect_timeout and the demo section.
  File Complete() const {
    File f;
    f.Schema = "torvex.server-toolchain/v2";
    f.DisplayName = "Torvex Files";
    // The slash at the end is there to be removed: Config::Root is expected without it.
    f.Root = dir_ / "onboarding/";
    f.OTPPepperFile = dir_ / "secrets/otp-pepper";
    f.OperationTTL = "15m";
    f.OTPAttempts = 5;
    // DecodingIsStrict looks for this number in the encoded text and replaces it with 70000, so a
    // change here has to be made there too.
    f.ReversePortFirst = 20000;
    f.ReversePortLast = 20010;
    f.WorkerPrivateKeyFile = dir_ / "keys/worker";
    f.WorkerPublicKeyFile = dir_ / "keys/worker.pub";
    ActivationFile& a = f.Activation;
    a.Root = "/var/torvex-activation";
    a.AuthorizedKeysFile = "/var/torvex-activation/authorized_keys";
    a.AuthzFile = "/var/torvex-activation/authz";
    a.ServiceWorkingCopy = "/var/torvex-activation/service-wc";
    a.ServiceRepository = "/srv/torvex/service";
    a.RepositoryName = "service";
    a.ClientEntryPath = "/usr/local/libexec/torvex/torvex-client-entry";
    a.MobileEntryPath = "/usr/local/libexec/torvex/torvex-mobile-v1";
    a.SVNBinary = dir_ / "bin/svn";
    a.SVNServeBinary = dir_ / "bin/svnserve";
    RepositoryFile& r = f.Repositories;
    r.Root = "/srv/torvex/repos";
    // Two unset paths derive from this one: the trash root becomes
    // /var/torvex-results/upload-reject and the public share state root
    // /var/torvex-results/public-shares. Clearing it therefore makes the upload section, and the
    // public shares after it, invalid.
    r.ResultsRoot = "/var/torvex-results";
    r.DataAuthzFile = "/srv/torvex/data-authz";
    r.SVNAdminBinary = "/usr/bin/svnadmin";
    r.URLPrefix = "svn+ssh://_torvex-data@files.example.org/repos/";
    r.DeletionArchiveRoot = "/srv/torvex/deleted";
    // This is 1073741824, and DecodingIsStrict searches the encoded text for exactly that number
    // after "max_dump_size".
    r.MaxDumpSize = 1 << 30;
    f.Invitation.ServerID = "files-example";
    f.Invitation.ServerAddress = "files.example.org:2222";
    // Port 2222 is not the SSH default, so the known_hosts form puts the host in brackets and adds
    // the port, in agreement with ServerAddress above.
    f.Invitation.KnownHost =
        "[files.example.org]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFt1dGVzdGtleWZvcnRvcnZleA";
    SMTPFile& s = f.SMTP;
    s.Address = "smtp.example.org:587";
    s.ServerName = "smtp.example.org";
    s.From = " noreply@Example.ORG";
    s.MessageIDDomain = " Mail.Example.ORG ";
    // The user name and the password file belong together; clearing one of them without the other
    // is refused, even when the password is not read.
    s.Username = "torvex";
    s.PasswordFile = dir_ / "secrets/smtp-password";
    s.TLS = "starttls";
    s.CAFile = dir_ / "ca.pem";
    // ConnectTimeout stays empty beside this one, so a single load shows both a given timeout and
    // the default of 10 seconds.
    s.CommandTimeout = "45s";
    PublicSharesFile& p = f.PublicShares;
    p.Enabled = true;
    p.CleanupInterval = "10m";
    p.BaseURL = "https://share.example.org/";
    p.ZizuzKeyFile = dir_ / "secrets/zizuz";
    p.BackchannelNetwork = "unix";
    p.BackchannelAddress = "/run/torvex/backchannel.sock";
    p.BackchannelSocketGroup = "_torvex-links";
    p.PasswordRequired = true;
    p.RecipientOTPSendsPerInvitation = 3;
    f.Upload.IntakeRoot = "/var/torvex-intake";
    f.Upload.AVCommand = {"/usr/bin/clamscan", "--no-summary"};
    f.Mobile.TempRoot = "/var/torvex-mobile/tmp";
    f.Mobile.MaxDownloadSize = 1 << 20;
    // Written in lower case because the resolved branding is expected to carry the colour as
    // #00AA55.
    f.OperatorBranding.LeadingColor = "#00aa55";
    f.OperatorBranding.LogoFile = dir_ / "logo.png";
    return f;
  }

  // Encodes the record and replaces server.json with it. The mode is a parameter so that
  // ConfigFileRules can test permissions; the default 0644 is acceptable, as readers are allowed
  // and writers are not.
  void Write(const File& f, mode_t mode = 0644) {
    base::Result<std::string> text = base::json::EncodeIndented(f);
    ASSERT_TRUE(text) << text.error().text();
    WriteFile(path_, *text + "\n", mode);
  }

  // Writes first and loads second, so the result belongs to `f` and not to what an earlier call
  // left in server.json. The secret files that the record names must already be in place.
  base::Result<Config> Load(const File& f, Secrets mask) {
    Write(f);
    return LoadFor(path_, mask);
  }

  // The configuration text as written for `f`, for edits below the record.
  std::string Text(const File& f) {
    // EXPECT is used here, with an empty string as fallback, because GoogleTest's ASSERT macros
    // return without a value and so work only in functions that return void.
    base::Result<std::string> text = base::json::EncodeIndented(f);
    EXPECT_TRUE(text);
    return text ? *text : "";
  }

  // This has to be declared before path_, whose initializer uses it: members are initialized in
  // the order of their declaration.
  TempDir dir_;
  std::string path_ = dir_ / "server.json";
};

// The six flags are the bits 1 to 32, so this is 63. EveryMaskReadsExactlyItsSecrets counts from 0
// to this value and relies on the bits having no gap; a new flag belongs here as well.
constexpr Secrets kAll = SecretOTP | SecretSMTP | SecretWorker | SecretWorkerPublic |
                         SecretActivation | SecretPublicShares;

// Compares the loaded Config with the record, section by section. Where the two differ, the
// expected value shows the loader's work: decoded secrets, cleaned paths, canonical addresses,
// defaults, and activation settings gathered from several sections.
TEST_F(LoadForTest, CompleteFileWithEverySecret) {
  const File f = Complete();
  base::Result<Config> got = Load(f, kAll);
  ASSERT_TRUE(got) << got.error().text();
  const Config& c = *got;
  EXPECT_EQ(c.Path, path_);
  EXPECT_EQ(c.ServerID, "files-example");
  EXPECT_EQ(c.ServerDisplayName, "Torvex Files");
  EXPECT_EQ(c.Root, dir_ / "onboarding");
  EXPECT_EQ(c.OTPPepperFile, f.OTPPepperFile);

  // The option holds the decoded bytes, not the base64 text that is in the file.
  EXPECT_EQ(c.Onboarding.OTPPepper, std::string(32, 'p'));
  EXPECT_EQ(c.Onboarding.OperationTTL, minutes(15));
  EXPECT_EQ(c.Onboarding.OTPAttempts, 5);
  EXPECT_EQ(c.Onboarding.ReversePortFirst, 20000);
  EXPECT_EQ(c.Onboarding.ReversePortLast, 20010);
  EXPECT_FALSE(c.Onboarding.Clock);
  EXPECT_FALSE(c.Onboarding.Random);
  EXPECT_FALSE(c.Onboarding.PortAllocator);
  // Zero marks the value as not set by the loader, which has no setting for it in the file.
  EXPECT_EQ(c.Onboarding.MobilePairingTTL, base::Duration::zero());

  EXPECT_EQ(c.SMTP.Address, "smtp.example.org:587");
  EXPECT_EQ(c.SMTP.ServerName, "smtp.example.org");
  EXPECT_EQ(c.SMTP.ClientName, "");
  EXPECT_EQ(c.SMTP.Username, "torvex");
  EXPECT_EQ(c.SMTP.Password, "s3cret pass");
  EXPECT_EQ(c.SMTP.TLSMode, "starttls");
  // ASSERT stops the test here when no roots were loaded, so the next line does not dereference an
  // empty optional.
  ASSERT_TRUE(c.SMTP.RootCAs);
  EXPECT_NE(c.SMTP.RootCAs->store(), nullptr);
  EXPECT_EQ(c.SMTP.ConnectTimeout, seconds(10));
  EXPECT_EQ(c.SMTP.CommandTimeout, seconds(45));
  EXPECT_EQ(c.SMTPFrom, "noreply@example.org");
  EXPECT_EQ(c.MessageIDDomain, "mail.example.org");
  EXPECT_EQ(c.SMTPPasswordFile, f.SMTP.PasswordFile);
  EXPECT_EQ(c.SMTPCAFile, f.SMTP.CAFile);

  EXPECT_EQ(c.WorkerPrivateKeyFile, f.WorkerPrivateKeyFile);
  EXPECT_EQ(c.WorkerPublicKeyFile, f.WorkerPublicKeyFile);
  const std::string pub = ReadFile(dir_ / "keys/worker.pub");
  // The .pub file reads "ssh-ed25519 <base64> worker@test" and a line feed. The comment has no
  // blank in it, so the last blank is the one before it, and cutting there removes both the
  // comment and the line feed.
  EXPECT_EQ(c.WorkerPublicKey, pub.substr(0, pub.rfind(' ')));
  ASSERT_TRUE(c.WorkerSigner);
  EXPECT_EQ(c.WorkerSigner->comment, "worker@test");
  // The signer belongs to the public key, as ssh-keygen sees it.
  const std::string fingerprint =
      sshkey::FingerprintSHA256(sshkey::Ed25519KeyBlob(c.WorkerSigner->key.public_key()));
  // ssh-keygen -l prints the key length, the fingerprint, the comment and the type with blanks
  // between them. Searching with a blank on either side matches the fingerprint as a whole field.
  const std::string listed = RunTool("ssh-keygen", {"-l", "-f", dir_ / "keys/worker.pub"}).out;
  EXPECT_NE(listed.find(" " + fingerprint + " "), std::string::npos) << listed;

  // Written out by hand and not copied from the record, because it mixes sections: the display
  // name comes from the top level and the data authz file from `repositories`. Fields that are not
  // set here, such as the demo ones, must keep their defaults.
  activation::Config want_activation;
  want_activation.Root = "/var/torvex-activation";
  want_activation.ServerDisplayName = "Torvex Files";
  want_activation.AuthorizedKeysFile = "/var/torvex-activation/authorized_keys";
  want_activation.AuthzFile = "/var/torvex-activation/authz";
  want_activation.DataAuthzFile = "/srv/torvex/data-authz";
  want_activation.ServiceWorkingCopy = "/var/torvex-activation/service-wc";
  want_activation.ServiceRepository = "/srv/torvex/service";
  want_activation.RepositoryName = "service";
  want_activation.ClientEntryPath = "/usr/local/libexec/torvex/torvex-client-entry";
  want_activation.MobileEntryPath = "/usr/local/libexec/torvex/torvex-mobile-v1";
  want_activation.SVNBinary = dir_ / "bin/svn";
  want_activation.SVNServeBinary = dir_ / "bin/svnserve";
  EXPECT_EQ(c.Activation, want_activation);

  // The repository section passes through unchanged apart from the contact, so the paths derived
  // from defaults are not stored in it; callers get those from the Effective methods.
  RepositoryFile want_repos = f.Repositories;
  want_repos.RecoveryAdminContact = " noreply@Example.ORG";  // smtp.from as written
  EXPECT_EQ(c.Repositories, want_repos);
  EXPECT_EQ(c.Invitation, f.Invitation);
  // Equality with the record means that this section is not normalized either: the base URL keeps
  // its final slash and the unset state root stays empty.
  EXPECT_EQ(c.PublicShares, f.PublicShares);
  EXPECT_EQ(c.PublicShareZizuzKey, std::string(48, 'z'));
  EXPECT_EQ(c.Upload, f.Upload);
  EXPECT_EQ(c.Mobile, f.Mobile);
  EXPECT_EQ(c.OperatorBranding.leading_color, "#00AA55");
  EXPECT_EQ(c.OperatorBranding.logo_media_type, "image/png");
  // A logo this small is embedded byte for byte, without being encoded again. Compare the large
  // logo in AcceptedVariants, which has to shrink.
  EXPECT_EQ(c.OperatorBranding.logo_base64, base::Base64Encode(ReadFile(dir_ / "logo.png")));
  EXPECT_EQ(c.Demo, DemoPolicy{});
}

// Loads one unchanged file with all 64 masks and checks both directions for each secret: present
// when its bit is set and absent when it is not. A secret read for the wrong bit, or only together
// with another one, would show up here.
TEST_F(LoadForTest, EveryMaskReadsExactlyItsSecrets) {
  const File f = Complete();
  Write(f);
  for (unsigned mask = 0; mask <= kAll; ++mask) {
    // The counter is a plain unsigned so that the trace prints a number; a value of type Secrets
    // would be printed as a character.
    SCOPED_TRACE(mask);
    base::Result<Config> got = LoadFor(path_, static_cast<Secrets>(mask));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(!got->Onboarding.OTPPepper.empty(), (mask & SecretOTP) != 0);
    EXPECT_EQ(!got->SMTP.Password.empty(), (mask & SecretSMTP) != 0);
    EXPECT_EQ(got->SMTP.RootCAs.has_value(), (mask & SecretSMTP) != 0);
    EXPECT_EQ(!got->OperatorBranding.leading_color.empty(), (mask & SecretSMTP) != 0);
    EXPECT_EQ(got->WorkerSigner.has_value(), (mask & SecretWorker) != 0);
    EXPECT_EQ(!got->WorkerPublicKey.empty(), (mask & SecretWorkerPublic) != 0);
    EXPECT_EQ(!got->PublicShareZizuzKey.empty(), (mask & SecretPublicShares) != 0);
    // SecretActivation controls checks and not the presence of data: the activation settings are
    // filled in for each mask, also when nobody asked to have them checked.
    EXPECT_EQ(got->Activation.Root, "/var/torvex-activation");
  }
}

// Deletes the files behind the optional secrets and spoils two settings, then expects a load
// without secrets to succeed. If the loader so much as looked at one of these files, the load
// would fail.
TEST_F(LoadForTest, UnrequestedSecretFilesAreNeverOpened) {
  for (const char* name : {"secrets/otp-pepper", "secrets/zizuz", "secrets/smtp-password",
                           "keys/worker", "keys/worker.pub", "logo.png", "ca.pem", "bin/svn"}) {
    ASSERT_EQ(::unlink((dir_ / name).c_str()), 0) << name;
  }
  File f = Complete();
  // The colour belongs to the operator branding, which is resolved with SecretSMTP, so a bad one
  // does not disturb a caller that did not ask for it.
  f.OperatorBranding.LeadingColor = "not a colour";
  f.Repositories.DataAuthzFile = "relative-authz";  // checked with the activation settings only
  base::Result<Config> got = Load(f, 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Activation.DataAuthzFile, "relative-authz");
  // The counterpart to the load above: the same record is refused once the activation checks are
  // requested, both for its relative authz path and for the deleted svn program.
  EXPECT_FALSE(Load(f, SecretActivation));
}

// One row of the refusal table: a change to the complete record that must make LoadFor fail with
// the text in `want`.
struct Refusal {
  std::string name;
  // The mask matters as much as the edit. With 0 the row also shows that the check runs for every
  // caller; with a flag it shows which request triggers it.
  Secrets mask;
  // Gets the record to change and the fixture directory, where it may also write the files that
  // the changed record names. It runs before the record is encoded.
  std::function<void(File&, const TempDir&)> edit;
  std::string want;  // "{dir}" stands for the fixture directory
};

// Puts the real directory into an expected message, since its name is not known when the table is
// written. With /tmp/t, "lstat {dir}/bin/none" becomes "lstat /tmp/t/bin/none".
std::string Expand(std::string text, const std::string& dir) {
  // Each search starts again at the front, so several placeholders are replaced, and the loop ends
  // when none is left. That requires a directory name that does not itself contain the
  // placeholder. The 5 is the length of "{dir}".
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// Pins the full error text of each refusal, and in the last group the order of the checks: two
// faults are put into one record and the message tells which one the loader met first. Moving a
// step in the loader changes what an operator sees and fails here.
TEST_F(LoadForTest, EachRefusalHasItsMessage) {
  // Takes the line feed off a valid key line, adds 16384 blanks and puts the line feed back. The
  // key itself stays good, so size is the one reason to refuse it.
  const std::string big_key_line = [&] {
    std::string line = ReadFile(dir_ / "keys/worker.pub");
    return line.substr(0, line.size() - 1) + std::string(16384, ' ') + "\n";
  }();
  // These keys are made once, before the table, because several rows use them and ssh-keygen would
  // ask before replacing an existing file.
  Keygen("rsa", "rsa", "rsa@test");
  Keygen("locked", "ed25519", "locked@test", "passphrase");
  // Kept in a variable because some rows capture it by reference while the loop at the end runs
  // them; it must outlive the table.
  const std::string worker_pub = ReadFile(dir_ / "keys/worker.pub");

  const Refusal cases[] = {
      // The file itself.
      {"schema v1", 0, [](File& f, auto&) { f.Schema = "torvex.server-toolchain/v1"; },
       "unsupported server toolchain schema \"torvex.server-toolchain/v1\""},
      {"no schema", 0, [](File& f, auto&) { f.Schema.clear(); },
       "unsupported server toolchain schema \"\""},
      {"url_prefix without slash", 0,
       [](File& f, auto&) { f.Repositories.URLPrefix = "svn+ssh://_torvex-data@host/repos"; },
       "repositories.url_prefix: repository URL prefix must be a non-empty restricted svn+ssh "
       "URL ending in /"},
      {"url_prefix with port", 0,
       [](File& f, auto&) { f.Repositories.URLPrefix = "svn+ssh://_torvex-data@host:22/r/"; },
       "repositories.url_prefix: repository URL prefix must use restricted svn+ssh transport "
       "without an explicit port"},
      {"url_prefix missing", 0, [](File& f, auto&) { f.Repositories.URLPrefix.clear(); },
       "repositories.url_prefix: repository URL prefix must be a non-empty restricted svn+ssh "
       "URL ending in /"},
      {"relative root", 0, [](File& f, auto&) { f.Root = "onboarding"; }, "root must be absolute"},
      {"relative pepper file", 0, [](File& f, auto&) { f.OTPPepperFile = "pepper"; },
       "otp_pepper_file must be absolute"},
      {"relative worker private key", 0, [](File& f, auto&) { f.WorkerPrivateKeyFile = "k"; },
       "worker_private_key_file must be absolute"},
      {"relative worker public key", 0, [](File& f, auto&) { f.WorkerPublicKeyFile = "k.pub"; },
       "worker_public_key_file must be absolute"},
      {"no invitation", 0, [](File& f, auto&) { f.Invitation = {}; },
       "invitation profile: onboarding invitation is invalid (the invitation block is required; "
       "it carries the pinned host key)"},
      {"invitation with an RSA host key", 0,
       [](File& f, auto&) { f.Invitation.KnownHost = "host ssh-rsa AAAAB3NzaC1yc2E"; },
       "invitation profile: onboarding invitation is invalid (the invitation block is required; "
       "it carries the pinned host key)"},
      {"invitation address with scheme", 0,
       [](File& f, auto&) { f.Invitation.ServerAddress = "ssh://files.example.org"; },
       "invitation profile: onboarding invitation is invalid (the invitation block is required; "
       "it carries the pinned host key)"},
      {"display name blank-padded", 0, [](File& f, auto&) { f.DisplayName = "Torvex "; },
       "display_name: must be non-empty and have no surrounding whitespace"},
      {"display name too long", 0, [](File& f, auto&) { f.DisplayName = std::string(81, 'n'); },
       "display_name: must be valid UTF-8 and at most 80 characters"},
      {"demo 59s", 0,
       [](File& f, auto&) { f.Demo = DemoFile{"59s"}, f.Repositories.DeletionRetentionDays = 0; },
       "demo realm_ttl must be a duration from 1m to 2h0m0s"},
      {"demo 2h0m1s", 0,
       [](File& f, auto&) {
         // One second above MaxDemoRealmTTL. Retention is set to 0 here because a demo needs that
         // as well, which leaves the duration as the only fault.
         f.Demo = DemoFile{"2h0m1s"}, f.Repositories.DeletionRetentionDays = 0;
       },
       "demo realm_ttl must be a duration from 1m to 2h0m0s"},
      {"demo without retention", 0, [](File& f, auto&) { f.Demo = DemoFile{"30m"}; },
       "demo requires repositories deletion_retention_days set to 0"},
      {"demo with retention 7", 0,
       [](File& f, auto&) { f.Demo = DemoFile{"30m"}, f.Repositories.DeletionRetentionDays = 7; },
       "demo requires repositories deletion_retention_days set to 0"},

      // Activation settings and the Subversion programs.
      {"activation root", SecretActivation, [](File& f, auto&) { f.Activation.Root.clear(); },
       "activation root must be absolute"},
      {"activation repository name", SecretActivation,
       [](File& f, auto&) { f.Activation.RepositoryName = "svn:service"; },
       "activation repository_name is invalid"},
      {"activation data authz", SecretActivation,
       [](File& f, auto&) { f.Repositories.DataAuthzFile = "authz"; },
       "activation data_authz_file must be absolute"},
      {"activation client entry quoting", SecretActivation,
       [](File& f, auto&) { f.Activation.ClientEntryPath = "/opt/torvex/client entry"; },
       "activation client_entry_path cannot require shell quoting"},
      {"svn writable by group", SecretActivation,
       [](File& f, const TempDir& d) {
         // 0775 differs from the accepted 0755 by the group's write bit alone.
         WriteFile(d / "bin/svn-g", "#!/bin/sh\n", 0775);
         f.Activation.SVNBinary = d / "bin/svn-g";
       },
       "activation svn_binary: config file {dir}/bin/svn-g must not be writable by group or "
       "others"},
      {"svn a link", SecretActivation,
       [](File& f, const TempDir& d) {
         ::symlink((d / "bin/svn").c_str(), (d / "bin/svn-link").c_str());
         // The target is the valid stub with mode 0755, so it is the link that is refused. The
         // rule for links shares its message with the one for writable files.
         f.Activation.SVNBinary = d / "bin/svn-link";
       },
       "activation svn_binary: config file {dir}/bin/svn-link must not be writable by group or "
       "others"},
      {"svnserve missing", SecretActivation,
       [](File& f, const TempDir& d) { f.Activation.SVNServeBinary = d / "bin/none"; },
       "activation svnserve_binary: lstat {dir}/bin/none: No such file or directory"},

      // The worker's keys.
      {"worker public key unset", SecretWorkerPublic,
       [](File& f, auto&) { f.WorkerPublicKeyFile.clear(); },
       "worker_public_key_file is required for onboarding"},
      {"worker public key writable", SecretWorkerPublic,
       [&](File& f, const TempDir& d) {
         WriteFile(d / "keys/w.pub", worker_pub, 0666);
         f.WorkerPublicKeyFile = d / "keys/w.pub";
       },
       "worker public key: config file {dir}/keys/w.pub must not be writable by group or others"},
      {"worker public key with option", SecretWorkerPublic,
       [&](File& f, const TempDir& d) {
         // "restrict" is a valid authorized_keys option, so the line is well formed; the loader
         // wants the bare key without options.
         WriteFile(d / "keys/w.pub", "restrict " + worker_pub, 0644);
         f.WorkerPublicKeyFile = d / "keys/w.pub";
       },
       "worker public key must contain one Ed25519 authorized key"},
      {"two worker public keys", SecretWorkerPublic,
       [&](File& f, const TempDir& d) {
         // The same valid line twice: even a duplicate counts as a second key.
         WriteFile(d / "keys/w.pub", worker_pub + worker_pub, 0644);
         f.WorkerPublicKeyFile = d / "keys/w.pub";
       },
       "worker public key must contain one Ed25519 authorized key"},
      {"RSA worker public key", SecretWorkerPublic,
       [](File& f, const TempDir& d) { f.WorkerPublicKeyFile = d / "keys/rsa.pub"; },
       "worker public key must contain one Ed25519 authorized key"},
      {"oversized worker public key", SecretWorkerPublic,
       [&](File& f, const TempDir& d) {
         WriteFile(d / "keys/w.pub", big_key_line, 0644);
         f.WorkerPublicKeyFile = d / "keys/w.pub";
       },
       "worker public key cannot be read or is oversized"},
      {"worker private key unset", SecretWorker,
       [](File& f, auto&) { f.WorkerPrivateKeyFile.clear(); },
       "worker_private_key_file is required for deploy worker"},
      {"worker private key readable by group", SecretWorker,
       [](File& f, const TempDir& d) {
         ::chmod((d / "keys/rsa").c_str(), 0640);
         // The file is also of the wrong key type, yet the message speaks of the mode, so
         // permissions are judged before the content is parsed.
         f.WorkerPrivateKeyFile = d / "keys/rsa";
       },
       "worker private key: secret file {dir}/keys/rsa must be regular and mode 0600"},
      {"encrypted worker private key", SecretWorker,
       [](File& f, const TempDir& d) { f.WorkerPrivateKeyFile = d / "keys/locked"; },
       "worker private key must be an unencrypted Ed25519 OpenSSH key"},
      {"public key as private key", SecretWorker,
       [](File& f, const TempDir& d) {
         // Mode 0600 gets the file past the permission check, so the refusal comes from parsing
         // the key.
         WriteFile(d / "keys/not-private", ReadFile(d / "keys/worker.pub"), 0600);
         f.WorkerPrivateKeyFile = d / "keys/not-private";
       },
       "worker private key must be an unencrypted Ed25519 OpenSSH key"},

      // Durations, pepper and proof key.
      {"operation_ttl 0s", 0, [](File& f, auto&) { f.OperationTTL = "0s"; },
       "operation_ttl must be a positive duration"},
      {"operation_ttl -5m", 0, [](File& f, auto&) { f.OperationTTL = "-5m"; },
       "operation_ttl must be a positive duration"},
      {"operation_ttl untrimmed", 0, [](File& f, auto&) { f.OperationTTL = " 15m"; },
       "operation_ttl must be a positive duration"},
      {"operation_ttl missing", 0, [](File& f, auto&) { f.OperationTTL.clear(); },
       "operation_ttl must be a positive duration"},
      {"pepper missing", SecretOTP,
       [](File& f, const TempDir& d) { f.OTPPepperFile = d / "secrets/none"; },
       "OTP pepper: lstat {dir}/secrets/none: No such file or directory"},
      {"pepper unpadded", SecretOTP,
       [](File& f, const TempDir& d) {
         // 32 bytes encode to 44 characters that end in one "=". Leaving that off gives 43, which
         // is refused although it would still stand for enough bytes: the padding is mandatory.
         WriteFile(d / "secrets/p", base::Base64Encode(std::string(32, 'p'), base::Padding::kWithout));
         f.OTPPepperFile = d / "secrets/p";
       },
       "OTP pepper file must contain base64 for at least 32 bytes"},
      {"pepper of 31 bytes", SecretOTP,
       [](File& f, const TempDir& d) {
         WriteFile(d / "secrets/p", base::Base64Encode(std::string(31, 'p')) + "\n");
         f.OTPPepperFile = d / "secrets/p";
       },
       "OTP pepper file must contain base64 for at least 32 bytes"},
      {"pepper only a line feed", SecretOTP,
       [](File& f, const TempDir& d) {
         // Once the line end is removed nothing remains, so the refusal comes from reading the
         // secret and not from decoding base64.
         WriteFile(d / "secrets/p", "\n");
         f.OTPPepperFile = d / "secrets/p";
       },
       "OTP pepper: secret file is empty, oversized or contains NUL"},
      {"proof key of 31 bytes", SecretPublicShares,
       [](File& f, const TempDir& d) {
         WriteFile(d / "secrets/z", base::Base64Encode(std::string(31, 'z')));
         f.PublicShares.ZizuzKeyFile = d / "secrets/z";
       },
       "public share zizuz key must contain base64 for at least 32 bytes"},
      {"proof key readable by others", SecretPublicShares,
       [](File& f, const TempDir& d) {
         // The key is long enough and well encoded; the read bit for others is the only fault.
         WriteFile(d / "secrets/z", base::Base64Encode(std::string(32, 'z')), 0604);
         f.PublicShares.ZizuzKeyFile = d / "secrets/z";
       },
       "public share zizuz key: secret file {dir}/secrets/z must be regular and mode 0600"},

      // SMTP.
      {"connect_timeout untrimmed", 0, [](File& f, auto&) { f.SMTP.ConnectTimeout = " 5s"; },
       "SMTP connect_timeout: must be a positive duration"},
      {"command_timeout zero", 0, [](File& f, auto&) { f.SMTP.CommandTimeout = "0s"; },
       "SMTP command_timeout: must be a positive duration"},
      {"from with display name", 0,
       [](File& f, auto&) { f.SMTP.From = "Torvex <noreply@example.org>"; },
       "SMTP from: email must be a plain mailbox address"},
      {"password_file without username", 0, [](File& f, auto&) { f.SMTP.Username.clear(); },
       "SMTP username requires an absolute password_file and vice versa"},
      {"username without password_file", 0, [](File& f, auto&) { f.SMTP.PasswordFile.clear(); },
       "SMTP username requires an absolute password_file and vice versa"},
      {"relative password_file", 0, [](File& f, auto&) { f.SMTP.PasswordFile = "password"; },
       "SMTP username requires an absolute password_file and vice versa"},
      {"password readable by group", SecretSMTP,
       [](File& f, const TempDir& d) {
         WriteFile(d / "secrets/pw", "pw", 0640);
         f.SMTP.PasswordFile = d / "secrets/pw";
       },
       "SMTP password: secret file {dir}/secrets/pw must be regular and mode 0600"},
      {"relative ca_file", 0, [](File& f, auto&) { f.SMTP.CAFile = "ca.pem"; },
       "SMTP ca_file must be absolute"},
      {"ca_file without certificates", SecretSMTP,
       [](File& f, const TempDir& d) { f.SMTP.CAFile = d / "ca.key"; },
       "SMTP ca_file contains no certificates"},
      {"ca_file missing", SecretSMTP,
       [](File& f, const TempDir& d) { f.SMTP.CAFile = d / "none.pem"; },
       "SMTP CA: open {dir}/none.pem: No such file or directory"},

      // Operator branding.
      {"three-digit colour", SecretSMTP,
       [](File& f, auto&) { f.OperatorBranding.LeadingColor = "#abc"; },
       "operator_branding: leading color must use #RRGGBB"},
      {"colour without logo file", SecretSMTP,
       [](File& f, auto&) {
         // Without a logo file the default logo is used, but the colour is still checked; this one
         // lacks the leading "#".
         f.OperatorBranding.LogoFile.clear(), f.OperatorBranding.LeadingColor = "00aa55";
       },
       "operator_branding: leading color must use #RRGGBB"},
      {"relative logo", SecretSMTP, [](File& f, auto&) { f.OperatorBranding.LogoFile = "l.png"; },
       "operator_branding: logo_file must be absolute"},
      {"logo missing", SecretSMTP,
       [](File& f, const TempDir& d) { f.OperatorBranding.LogoFile = d / "none.png"; },
       "operator_branding: logo_file: lstat {dir}/none.png: No such file or directory"},
      {"logo a link", SecretSMTP,
       [](File& f, const TempDir& d) {
         ::symlink((d / "logo.png").c_str(), (d / "link.png").c_str());
         // Like the svn link above, this points to a file that would be accepted under its own
         // name.
         f.OperatorBranding.LogoFile = d / "link.png";
       },
       "operator_branding: logo_file: config file {dir}/link.png must not be writable by group or "
       "others"},
      {"logo gif", SecretSMTP,
       [](File& f, const TempDir& d) {
         WriteFile(d / "logo.gif", "GIF89a", 0644);
         f.OperatorBranding.LogoFile = d / "logo.gif";
       },
       "operator_branding: logo_file must be .png, .jpg or .jpeg"},
      {"logo without extension", SecretSMTP,
       [](File& f, const TempDir& d) {
         // The content is a valid PNG, so the row shows that the file type is taken from the
         // extension, and no extension means refusal.
         WriteFile(d / "logo", ReadFile(d / "logo.png"), 0644);
         f.OperatorBranding.LogoFile = d / "logo";
       },
       "operator_branding: logo_file must be .png, .jpg or .jpeg"},
      {"PNG named .jpg", SecretSMTP,
       [](File& f, const TempDir& d) {
         // The extension is on the accepted list, so this gets past the name check and fails when
         // the type it implies is compared with the content.
         WriteFile(d / "logo.jpg", ReadFile(d / "logo.png"), 0644);
         f.OperatorBranding.LogoFile = d / "logo.jpg";
       },
       "operator_branding: logo media type does not match its content"},

      // Repositories, upload and mobile sections.
      {"negative retention", 0,
       [](File& f, auto&) { f.Repositories.DeletionRetentionDays = -1; },
       "repositories deletion_retention_days cannot be negative"},
      {"erasure 0 days", 0, [](File& f, auto&) { f.Repositories.DataErasureMaxDays = 0; },
       "repositories data_erasure_max_days must be between 1 and 3650"},
      {"erasure 3651 days", 0, [](File& f, auto&) { f.Repositories.DataErasureMaxDays = 3651; },
       "repositories data_erasure_max_days must be between 1 and 3650"},
      {"relative deletion archive", 0,
       [](File& f, auto&) { f.Repositories.DeletionArchiveRoot = "deleted"; },
       "repositories deletion_archive_root must be absolute"},
      {"relative rotation archive", 0,
       [](File& f, auto&) { f.Repositories.RotationArchiveRoot = "rotated"; },
       "repositories rotation_archive_root must be absolute"},
      {"relative vadir", 0, [](File& f, auto&) { f.Repositories.VadirRoot = "vadir"; },
       "repositories vadir_root must be absolute"},
      {"load spool /", 0, [](File& f, auto&) { f.Repositories.LoadSpoolRoot = "/"; },
       "repositories load_spool_root must be an absolute dedicated directory"},
      {"load spool cleaning to /", 0,
       [](File& f, auto&) { f.Repositories.LoadSpoolRoot = "/srv/spool/../.."; },
       "repositories load_spool_root must be an absolute dedicated directory"},
      {"load spool with LF", 0, [](File& f, auto&) { f.Repositories.LoadSpoolRoot = "/s\npool"; },
       "repositories load_spool_root must be an absolute dedicated directory"},
      {"negative dump size", 0, [](File& f, auto&) { f.Repositories.MaxDumpSize = -1; },
       "repositories max_dump_size cannot be negative"},
      {"negative trash size", 0, [](File& f, auto&) { f.Upload.MaxTrashSize = -1; },
       "upload max_trash_size must not be negative"},
      {"upload with only av_command", 0,
       [](File& f, auto&) { f.Upload.IntakeRoot.clear(); },
       "upload intake_root must be an absolute path"},
      {"relative intake", 0, [](File& f, auto&) { f.Upload.IntakeRoot = "intake"; },
       "upload intake_root must be an absolute path"},
      {"trash without results root", 0, [](File& f, auto&) { f.Repositories.ResultsRoot.clear(); },
       "upload trash_root must be an absolute path"},
      {"relative trash", 0, [](File& f, auto&) { f.Upload.TrashRoot = "trash"; },
       "upload trash_root must be an absolute path"},
      {"intake equals trash", 0,
       [](File& f, auto&) { f.Upload.IntakeRoot = "/q/in/", f.Upload.TrashRoot = "/q/in"; },
       "upload intake_root and trash_root must differ"},
      {"relative antivirus", 0, [](File& f, auto&) { f.Upload.AVCommand = {"clamscan"}; },
       "upload av_command must be an absolute executable"},
      {"negative download size", 0, [](File& f, auto&) { f.Mobile.MaxDownloadSize = -1; },
       "mobile.max_download_size must not be negative"},
      {"negative spool size", 0, [](File& f, auto&) { f.Mobile.MaxReadSpoolSize = -1; },
       "mobile.max_read_spool_size must not be negative"},
      {"mobile temp /", 0, [](File& f, auto&) { f.Mobile.TempRoot = "/tmp/.."; },
       "mobile.temp_root must be an absolute dedicated directory"},
      {"recovery contact", 0,
       [](File& f, auto&) { f.Repositories.RecoveryAdminContact = "admin"; },
       "repositories recovery_admin_contact must be a plain mailbox address"},
      {"message id domain with @", 0, [](File& f, auto&) { f.SMTP.MessageIDDomain = "a@b"; },
       "SMTP message_id_domain is required"},
      {"blank message id domain", 0, [](File& f, auto&) { f.SMTP.MessageIDDomain = " \t"; },
       "SMTP message_id_domain is required"},

      // The SMTP client's own check.
      {"address without port", 0, [](File& f, auto&) { f.SMTP.Address = "smtp.example.org"; },
       "SMTP config: SMTP address must be host:port"},
      {"client name with blank", 0, [](File& f, auto&) { f.SMTP.ClientName = "my host"; },
       "SMTP config: invalid SMTP client name"},
      {"plain SMTP to a remote relay", 0,
       [](File& f, auto&) {
         // Removing both login fields leaves plain transport to a remote host as the only fault.
         // If only one were cleared, the earlier check that pairs them would answer instead.
         f.SMTP.TLS = "none", f.SMTP.Username.clear(), f.SMTP.PasswordFile.clear();
       },
       "SMTP config: plaintext SMTP is allowed only on loopback"},
      {"login over plain SMTP without the password read", 0,
       [](File& f, auto&) { f.SMTP.Address = "127.0.0.1:25", f.SMTP.TLS = "none"; },
       "SMTP config: SMTP authentication requires TLS and a password"},
      {"TLS mode in capitals", 0, [](File& f, auto&) { f.SMTP.TLS = "STARTTLS"; },
       "SMTP config: unsupported SMTP TLS mode \"STARTTLS\""},
      {"starttls without server name", SecretSMTP,
       [](File& f, auto&) { f.SMTP.ServerName = " "; },
       "SMTP config: SMTP TLS server_name is required"},
      {"password with CR", SecretSMTP,
       [](File& f, const TempDir& d) {
         // The line feed at the end is removed on reading, but the carriage return in the middle
         // stays in the password, and the SMTP client's own check refuses it.
         WriteFile(d / "secrets/pw", "pass\rword\n");
         f.SMTP.PasswordFile = d / "secrets/pw";
       },
       "SMTP config: SMTP credentials contain forbidden characters"},

      // Public shares.
      {"cleanup interval 2h", 0, [](File& f, auto&) { f.PublicShares.CleanupInterval = "2h"; },
       "public_shares: cleanup_interval must be between 1s and 1h"},
      {"http base", 0, [](File& f, auto&) { f.PublicShares.BaseURL = "http://share.example.org/"; },
       "public_shares base_url must be an HTTPS origin"},
      {"base with path", 0,
       [](File& f, auto&) { f.PublicShares.BaseURL = "https://share.example.org/links"; },
       "public_shares base_url must be an HTTPS origin"},
      {"base with query", 0,
       [](File& f, auto&) { f.PublicShares.BaseURL = "https://share.example.org/?x=1"; },
       "public_shares base_url must be an HTTPS origin"},
      {"base with fragment", 0,
       [](File& f, auto&) { f.PublicShares.BaseURL = "https://share.example.org/#top"; },
       "public_shares base_url must be an HTTPS origin"},
      {"relative state root", 0, [](File& f, auto&) { f.PublicShares.StateRoot = "state"; },
       "public_shares state, zizuz key and staging paths must be absolute"},
      {"relative proof key", 0, [](File& f, auto&) { f.PublicShares.ZizuzKeyFile = "zizuz"; },
       "public_shares state, zizuz key and staging paths must be absolute"},
      {"relative staging root", 0,
       [](File& f, auto&) { f.PublicShares.AuthorityStagingRoot = "staging"; },
       "public_shares state, zizuz key and staging paths must be absolute"},
      {"state root without results root", 0,
       [](File& f, auto&) { f.Repositories.ResultsRoot.clear(), f.Upload = {}; },
       "public_shares state, zizuz key and staging paths must be absolute"},
      {"negative max size", 0, [](File& f, auto&) { f.PublicShares.MaxSize = -1; },
       "public_shares max_size must be positive and at most 1 TiB"},
      {"max size above 1 TiB", 0,
       [](File& f, auto&) { f.PublicShares.MaxSize = 1099511627777; },
       "public_shares max_size must be positive and at most 1 TiB"},
      {"negative channels", 0, [](File& f, auto&) { f.PublicShares.MaxChannelsPerRealm = -1; },
       "public_shares max_channels_per_realm must be 1 to 100000"},
      {"too many channels", 0,
       [](File& f, auto&) { f.PublicShares.MaxChannelsPerRealm = 100001; },
       "public_shares max_channels_per_realm must be 1 to 100000"},
      {"1001 sends per invitation", 0,
       [](File& f, auto&) { f.PublicShares.RecipientOTPSendsPerInvitation = 1001; },
       "public_shares recipient_otp_sends_per_invitation must be 0 to 1000 and "
       "recipient_otp_sends_per_channel 0 to 100000"},
      {"negative sends per channel", 0,
       [](File& f, auto&) { f.PublicShares.RecipientOTPSendsPerChannel = -1; },
       "public_shares recipient_otp_sends_per_invitation must be 0 to 1000 and "
       "recipient_otp_sends_per_channel 0 to 100000"},
      {"tcp backchannel", 0, [](File& f, auto&) { f.PublicShares.BackchannelNetwork = "tcp"; },
       "public_shares backchannel requires unix; migrate TCP to OpenSSH Unix socket forwarding"},
      {"relative backchannel", 0,
       [](File& f, auto&) { f.PublicShares.BackchannelAddress = "backchannel.sock"; },
       "public_shares unix backchannel address must be absolute"},

      // Several faults: the earlier step speaks.
      {"schema before url_prefix", 0,
       [](File& f, auto&) { f.Schema = "x", f.Repositories.URLPrefix.clear(); },
       "unsupported server toolchain schema \"x\""},
      {"url_prefix before root", 0,
       [](File& f, auto&) { f.Repositories.URLPrefix.clear(), f.Root.clear(); },
       "repositories.url_prefix: repository URL prefix must be a non-empty restricted svn+ssh "
       "URL ending in /"},
      {"paths before invitation", 0,
       [](File& f, auto&) { f.WorkerPublicKeyFile = "k", f.Invitation = {}; },
       "worker_public_key_file must be absolute"},
      {"invitation before display name", 0,
       [](File& f, auto&) { f.Invitation.ServerID.clear(), f.DisplayName.clear(); },
       "invitation profile: onboarding invitation is invalid (the invitation block is required; "
       "it carries the pinned host key)"},
      {"display name before demo", 0,
       [](File& f, auto&) { f.DisplayName.clear(), f.Demo = DemoFile{"1s"}; },
       "display_name: must be non-empty and have no surrounding whitespace"},
      {"demo before activation", SecretActivation,
       [](File& f, auto&) { f.Demo = DemoFile{"1s"}, f.Activation = {}; },
       "demo realm_ttl must be a duration from 1m to 2h0m0s"},
      {"activation before the public key", SecretActivation | SecretWorkerPublic,
       [](File& f, auto&) { f.Activation.Root.clear(), f.WorkerPublicKeyFile.clear(); },
       "activation root must be absolute"},
      {"public key before private key", SecretWorkerPublic | SecretWorker,
       [](File& f, auto&) { f.WorkerPublicKeyFile.clear(), f.WorkerPrivateKeyFile.clear(); },
       "worker_public_key_file is required for onboarding"},
      {"private key before operation_ttl", SecretWorker,
       [](File& f, auto&) { f.WorkerPrivateKeyFile.clear(), f.OperationTTL = "0s"; },
       "worker_private_key_file is required for deploy worker"},
      {"operation_ttl before pepper", SecretOTP,
       [](File& f, auto&) { f.OperationTTL = "0s", f.OTPPepperFile = "/none"; },
       "operation_ttl must be a positive duration"},
      {"pepper before proof key", SecretOTP | SecretPublicShares,
       [](File& f, auto&) { f.OTPPepperFile = "/none", f.PublicShares.ZizuzKeyFile = "/none"; },
       "OTP pepper: lstat /none: No such file or directory"},
      {"proof key before timeouts", SecretPublicShares,
       [](File& f, auto&) {
         // The key file is read before the timeouts are parsed, so the unreadable file is reported
         // although "x" is no duration either.
         f.PublicShares.ZizuzKeyFile = "/none", f.SMTP.ConnectTimeout = "x";
       },
       "public share zizuz key: lstat /none: No such file or directory"},
      {"proof key read before its path is judged", SecretPublicShares,
       [](File& f, const TempDir& d) {
         // The settings of public shares are checked at the end, but their key is read much
         // earlier. The missing key therefore hides the http base URL, which would be refused by
         // itself.
         f.PublicShares.ZizuzKeyFile = d / "secrets/none", f.PublicShares.BaseURL = "http://x/";
       },
       "public share zizuz key: lstat {dir}/secrets/none: No such file or directory"},
      {"connect before command timeout", 0,
       [](File& f, auto&) { f.SMTP.ConnectTimeout = "x", f.SMTP.CommandTimeout = "y"; },
       "SMTP connect_timeout: must be a positive duration"},
      {"from before password pairing", 0,
       [](File& f, auto&) { f.SMTP.From = "x", f.SMTP.Username.clear(); },
       "SMTP from: email must be a plain mailbox address"},
      {"blank contact still needs a valid from", 0,
       [](File& f, auto&) { f.SMTP.From = "not-a-mailbox"; },
       "SMTP from: email must be a plain mailbox address"},
      {"ca_file before branding", SecretSMTP,
       [](File& f, auto&) { f.SMTP.CAFile = "ca.pem", f.OperatorBranding.LogoFile = "x"; },
       "SMTP ca_file must be absolute"},
      {"branding before repositories", SecretSMTP,
       [](File& f, auto&) {
         // The retention check runs for every mask, while branding is resolved only with
         // SecretSMTP; the row shows that branding comes first when both apply.
         f.OperatorBranding.LogoFile = "x", f.Repositories.DeletionRetentionDays = -1;
       },
       "operator_branding: logo_file must be absolute"},
      {"repositories before upload", 0,
       [](File& f, auto&) { f.Repositories.MaxDumpSize = -1, f.Upload.MaxTrashSize = -1; },
       "repositories max_dump_size cannot be negative"},
      {"upload before mobile", 0,
       [](File& f, auto&) { f.Upload.MaxTrashSize = -1, f.Mobile.MaxDownloadSize = -1; },
       "upload max_trash_size must not be negative"},
      {"mobile before recovery contact", 0,
       [](File& f, auto&) {
         f.Mobile.MaxDownloadSize = -1, f.Repositories.RecoveryAdminContact = "x";
       },
       "mobile.max_download_size must not be negative"},
      {"recovery contact before message id domain", 0,
       [](File& f, auto&) {
         // An empty contact would be replaced by smtp.from, so a non-empty invalid one is needed
         // to reach this check.
         f.Repositories.RecoveryAdminContact = "x", f.SMTP.MessageIDDomain.clear();
       },
       "repositories recovery_admin_contact must be a plain mailbox address"},
      {"message id domain before the SMTP client check", 0,
       [](File& f, auto&) { f.SMTP.MessageIDDomain.clear(), f.SMTP.Address = "x"; },
       "SMTP message_id_domain is required"},
      {"SMTP client check before public shares", 0,
       [](File& f, auto&) { f.SMTP.Address = "x", f.PublicShares.BackchannelNetwork = "tcp"; },
       "SMTP config: SMTP address must be host:port"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh record, so edits do not add up. Files do: they remain in the
    // directory, and rows that reuse a name such as keys/w.pub write it anew before loading.
    File f = Complete();
    c.edit(f, dir_);
    base::Result<Config> got = Load(f, c.mask);
    // ASSERT ends the whole table when a faulty record is accepted, because there is then no error
    // whose text could be read.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), Expand(c.want, dir_.path()));
  }
}

// One row of the table of accepted variants: an edit that must still load, and a check of what the
// loader made of it.
struct Acceptance {
  std::string name;
  Secrets mask;
  std::function<void(File&, const TempDir&)> edit;
  // Called only after a successful load, so it may read the Config without testing for failure.
  std::function<void(const Config&)> check;
};

// Covers the inputs at the permitted edge: limits met exactly, optional parts left out, and text
// that is trimmed or cleaned. Many rows have a neighbour just beyond the edge in
// EachRefusalHasItsMessage.
TEST_F(LoadForTest, AcceptedVariants) {
  const Acceptance cases[] = {
      {"blank connect_timeout", 0, [](File& f, auto&) { f.SMTP.ConnectTimeout = "   "; },
       [](const Config& c) { EXPECT_EQ(c.SMTP.ConnectTimeout, seconds(10)); }},
      {"fractional command_timeout", 0, [](File& f, auto&) { f.SMTP.CommandTimeout = "1.5m"; },
       [](const Config& c) { EXPECT_EQ(c.SMTP.CommandTimeout, seconds(90)); }},
      {"demo between blanks", 0,
       [](File& f, auto&) {
         // Blanks and tabs around realm_ttl are trimmed. This differs from operation_ttl, where "
         // 15m" is refused.
         f.Demo = DemoFile{" 30m\t"}, f.Repositories.DeletionRetentionDays = 0;
       },
       [](const Config& c) {
         // The quota of 1 GiB and the address block of 24 hours are constants of the header; only
         // the life time comes from the file.
         EXPECT_EQ(c.Demo, (DemoPolicy{true, minutes(30), DemoRealmQuota, DemoAddressBlock}));
         EXPECT_TRUE(c.Activation.SingleActivationPerRealm);
         EXPECT_EQ(c.Activation.DemoRealmTTL, minutes(30));
         // An explicit 0 must stay 0 and not turn into the default of 30 days. That is why the
         // field is an optional and not a plain number.
         EXPECT_EQ(c.Repositories.EffectiveDeletionRetentionDays(), 0);
       }},
      {"demo of 2h and of 1m", 0,
       [](File& f, auto&) { f.Demo = DemoFile{"2h"}, f.Repositories.DeletionRetentionDays = 0; },
       [](const Config& c) { EXPECT_EQ(c.Demo.RealmTTL, std::chrono::hours(2)); }},
      {"demo of 1m", 0,
       [](File& f, auto&) { f.Demo = DemoFile{"1m"}, f.Repositories.DeletionRetentionDays = 0; },
       [](const Config& c) { EXPECT_EQ(c.Demo.RealmTTL, minutes(1)); }},
      {"named recovery contact kept as written", 0,
       [](File& f, auto&) { f.Repositories.RecoveryAdminContact = " Ops@Example.ORG"; },
       [](const Config& c) { EXPECT_EQ(c.Repositories.RecoveryAdminContact, " Ops@Example.ORG"); }},
      {"public shares off", SecretPublicShares,
       [](File& f, auto&) {
         // Resets the section, which switches it off, and then adds a URL and a key path that
         // would be refused if it were on. Loading succeeds although the mask asks for the key,
         // because a disabled section is not examined further.
         f.PublicShares = {}, f.PublicShares.BaseURL = "ftp://x?y",
         f.PublicShares.ZizuzKeyFile = "z";
       },
       [](const Config& c) {
         EXPECT_FALSE(c.PublicShares.Enabled);
         EXPECT_EQ(c.PublicShareZizuzKey, "");
       }},
      {"no upload section", 0, [](File& f, auto&) { f.Upload = {}; },
       [](const Config& c) { EXPECT_FALSE(c.Upload.Enabled()); }},
      {"no SMTP login, mode none on loopback", SecretSMTP,
       [](File& f, auto&) {
         // [::1] is the IPv6 loopback address, where plain SMTP is allowed. Without TLS the server
         // name may be empty too, and without a login no password is read.
         f.SMTP.Address = "[::1]:25", f.SMTP.TLS = "none", f.SMTP.Username.clear(),
         f.SMTP.PasswordFile.clear(), f.SMTP.ServerName.clear();
       },
       [](const Config& c) { EXPECT_EQ(c.SMTP.Password, ""); }},
      {"login over starttls without the password read", 0,
       [](File& f, const TempDir& d) { f.SMTP.PasswordFile = d / "secrets/none"; },
       [](const Config& c) { EXPECT_EQ(c.SMTP.Password, ""); }},
      {"default branding with the operator's colour", SecretSMTP,
       [](File& f, auto&) { f.OperatorBranding.LogoFile.clear(); },
       [](const Config& c) {
         // The two branding settings are independent: the operator's colour is combined with the
         // default logo.
         EXPECT_EQ(c.OperatorBranding.leading_color, "#00AA55");
         EXPECT_EQ(c.OperatorBranding.logo_media_type, "image/png");
         EXPECT_FALSE(c.OperatorBranding.logo_base64.empty());
       }},
      {"default branding", SecretSMTP, [](File& f, auto&) { f.OperatorBranding = {}; },
       [](const Config& c) { EXPECT_EQ(c.OperatorBranding.leading_color, "#FF6A00"); }},
      {"JPEG logo with an upper-case extension", SecretSMTP,
       [](File& f, const TempDir& d) {
         // The capitals in the extension show that it is compared without regard to case.
         WriteFile(d / "Logo.JPEG", MakeJpeg(30, 30), 0644);
         f.OperatorBranding.LogoFile = d / "Logo.JPEG";
       },
       [](const Config& c) { EXPECT_EQ(c.OperatorBranding.logo_media_type, "image/jpeg"); }},
      {"large logo scaled down", SecretSMTP,
       [](File& f, const TempDir& d) {
         // The picture is far wider than the usual logo; the loader must reduce it instead of
         // refusing it.
         WriteFile(d / "big.png", MakePng(3000, 40), 0644);
         f.OperatorBranding.LogoFile = d / "big.png";
       },
       [](const Config& c) {
         // The bound applies to the image bytes, so the base64 has to be decoded first: 32768
         // bytes would take 43692 characters.
         base::Result<std::string> logo = base::Base64Decode(c.OperatorBranding.logo_base64);
         ASSERT_TRUE(logo);
         EXPECT_LE(logo->size(), 32768u);
       }},
      {"worker public key with comment and blank lines", SecretWorkerPublic,
       [](File& f, const TempDir& d) {
         const std::string pub = ReadFile(d / "keys/worker.pub");
         // Empty lines, lines of blanks and indentation around the single key line are ignored,
         // and its comment is dropped.
         WriteFile(d / "keys/w.pub", "\n\n  " + pub + "\n \n", 0644);
         f.WorkerPublicKeyFile = d / "keys/w.pub";
       },
       [&](const Config& c) {
         const std::string pub = ReadFile(dir_ / "keys/worker.pub");
         EXPECT_EQ(c.WorkerPublicKey, pub.substr(0, pub.rfind(' ')));
       }},
      {"worker public key without comment", SecretWorkerPublic,
       [](File& f, const TempDir& d) {
         const std::string pub = ReadFile(d / "keys/worker.pub");
         // Cuts at the last blank, which removes the comment and the line feed, so the file ends
         // directly after the base64 text.
         WriteFile(d / "keys/w.pub", pub.substr(0, pub.rfind(' ')), 0644);
         f.WorkerPublicKeyFile = d / "keys/w.pub";
       },
       [](const Config& c) { EXPECT_EQ(c.WorkerPublicKey.rfind("ssh-ed25519 AAAA", 0), 0u); }},
      {"pepper wrapped over lines as base64 tools write it", SecretOTP,
       [](File& f, const TempDir& d) {
         const std::string text = base::Base64Encode(std::string(64, 'w'));
         // 64 bytes encode to 88 characters, split here into lines of 64 and 24 with different
         // line ends. The decoder has to skip both. Mode 0400 shows that a secret without the
         // owner's write bit is accepted as well.
         WriteFile(d / "secrets/p", text.substr(0, 64) + "\r\n" + text.substr(64) + "\n", 0400);
         f.OTPPepperFile = d / "secrets/p";
       },
       [](const Config& c) { EXPECT_EQ(c.Onboarding.OTPPepper, std::string(64, 'w')); }},
      {"pepper of many bytes", SecretOTP,
       [](File& f, const TempDir& d) {
         // 3000 bytes become 4000 characters, which must still fit the size limit for secret
         // files.
         WriteFile(d / "secrets/p", base::Base64Encode(std::string(3000, 'q')) + "\n", 0400);
         f.OTPPepperFile = d / "secrets/p";
       },
       [](const Config& c) { EXPECT_EQ(c.Onboarding.OTPPepper, std::string(3000, 'q')); }},
      {"big numbers within range", 0,
       [](File& f, auto&) {
         // Each number is the highest one accepted; 1099511627776 is 1 TiB, and the refusal table
         // tries one byte more.
         f.PublicShares.MaxSize = 1099511627776, f.PublicShares.MaxChannelsPerRealm = 100000,
         f.PublicShares.RecipientOTPSendsPerInvitation = 1000,
         f.PublicShares.RecipientOTPSendsPerChannel = 100000,
         f.Repositories.DataErasureMaxDays = 3650;
       },
       [](const Config& c) { EXPECT_EQ(c.PublicShares.EffectiveMaxLeafSize(), 1099511627776); }},
      {"root cleaned", 0, [](File& f, auto&) { f.Root = "/srv//onboarding/./x/.."; },
       [](const Config& c) { EXPECT_EQ(c.Root, "/srv/onboarding"); }},
  };
  for (const Acceptance& c : cases) {
    SCOPED_TRACE(c.name);
    File f = Complete();
    c.edit(f, dir_);
    base::Result<Config> got = Load(f, c.mask);
    ASSERT_TRUE(got) << got.error().text();
    // An ASSERT that fails inside a check leaves only that lambda, so the loop goes on to the next
    // row.
    c.check(*got);
  }
}

// Covers what is required of server.json itself before its content counts: an absolute path, an
// existing file, no write permission for group or others, and no symbolic link.
TEST_F(LoadForTest, ConfigFileRules) {
  EXPECT_EQ(LoadFor("server.json", 0).error().text(),
            "server toolchain config path must be absolute");
  EXPECT_EQ(LoadFor(dir_ / "none.json", 0).error().text(),
            "lstat " + (dir_ / "none.json") + ": No such file or directory");

  // The configuration holds paths to secrets and not the secrets themselves, so the group may read
  // it; secret files with the same mode are refused.
  Write(Complete(), 0640);
  EXPECT_TRUE(LoadFor(path_, 0)) << "group read is allowed";
  Write(Complete(), 0660);
  const std::string refusal = "config file " + path_ + " must not be writable by group or others";
  EXPECT_EQ(LoadFor(path_, 0).error().text(), refusal);

  // Brings the mode back to an accepted one after the 0660 case. Otherwise the refusal below could
  // be due to the target and not to the link.
  Write(Complete(), 0644);
  const std::string link = dir_ / "link.json";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  // The message names the path that was passed in, not the file the link leads to.
  EXPECT_EQ(LoadFor(link, 0).error().text(),
            "config file " + link + " must not be writable by group or others");
}

// Pads a valid configuration with blanks, which JSON allows after the value, so that only the size
// decides: 65536 bytes load and 65537 do not.
TEST_F(LoadForTest, SizeLimitIsExact) {
  const std::string text = Text(Complete());
  // Guards the subtractions below: size_t has no negative values, so a longer text would wrap
  // round to a huge padding length.
  ASSERT_LT(text.size(), 65536u);
  WriteFile(path_, text + std::string(65536 - text.size(), ' '), 0644);
  EXPECT_TRUE(LoadFor(path_, 0));
  WriteFile(path_, text + std::string(65537 - text.size(), ' '), 0644);
  EXPECT_EQ(LoadFor(path_, 0).error().text(), "server toolchain config exceeds 64 KiB");
  // Refused before decoding: the oversized text is not even JSON.
  WriteFile(path_, std::string(65537, '!'), 0644);
  // Were the text decoded first, this input would yield a decoding error; the size message shows
  // that the limit comes before it.
  EXPECT_EQ(LoadFor(path_, 0).error().text(), "server toolchain config exceeds 64 KiB");
}

// Edits the encoded text to get input that a File record cannot hold: unknown members, numbers
// that do not fit their type, and data after the object. The searches depend on the encoder's
// layout, with one blank after each colon.
TEST_F(LoadForTest, DecodingIsStrict) {
  const std::string text = Text(Complete());
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: accepted
  };
  const std::string smtp_member = "\"smtp\": {";
  std::string unknown_in_smtp = text;
  // If the search found nothing, replace would throw std::out_of_range, so a changed layout cannot
  // go unnoticed. The comma at the end is valid because the section's own members follow.
  unknown_in_smtp.replace(unknown_in_smtp.find(smtp_member), smtp_member.size(),
                          smtp_member + "\"relay\": \"x\",");
  std::string unknown_at_top = text;
  // Position 1 is directly after the opening brace, so the new member becomes the first one of the
  // whole object.
  unknown_at_top.insert(1, "\"comment\": \"x\",");
  std::string port_70000 = text;
  // 70000 is above 65535, the largest value of a 16-bit port, and must be refused rather than cut
  // down to 70000 - 65536 = 4464.
  port_70000.replace(port_70000.find("20000"), 5, "70000");
  std::string fractional_size = text;
  const std::string dump = "\"max_dump_size\": 1073741824";
  // 1.5 lies within the range of a 64-bit integer but is no integer, so it must not be rounded.
  fractional_size.replace(fractional_size.find(dump), dump.size(), "\"max_dump_size\": 1.5");
  std::string key_case = text;
  // 14 is the length of the member name with its two quotation marks. The changed capital must not
  // make it an unknown field.
  key_case.replace(key_case.find("\"display_name\""), 14, "\"Display_Name\"");
  // The row with "null" fails at a later stage than the others: it decodes to an empty record, and
  // the schema check is the first to object.
  const Case cases[] = {
      {"trailing line feeds", text + "\n\n\n", ""},
      {"member names without regard to case", key_case, ""},
      {"second object", text + "{}", "decode server toolchain config: trailing JSON value"},
      {"stray text", text + "\nx", "decode server toolchain config: trailing JSON value"},
      {"unknown member in smtp", unknown_in_smtp,
       "decode server toolchain config: json: unknown field \"relay\""},
      {"unknown member at the top", unknown_at_top,
       "decode server toolchain config: json: unknown field \"comment\""},
      {"port above 16 bits", port_70000,
       "decode server toolchain config: json: cannot unmarshal number 70000 into field "
       "reverse_port_first of type uint16"},
      {"fractional size", fractional_size,
       "decode server toolchain config: json: cannot unmarshal number 1.5 into field "
       "repositories.max_dump_size of type int64"},
      {"empty file", "", "decode server toolchain config: unexpected end of JSON input"},
      {"null", "null", "unsupported server toolchain schema \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the text as it stands, without Write, which would encode a record and could not
    // produce these inputs.
    WriteFile(path_, c.text, 0644);
    base::Result<Config> got = LoadFor(path_, 0);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

// The loader puts a prefix such as "OTP pepper:" before the error it got. Callers must still be
// able to ask for the cause by kind, without searching the message text.
TEST_F(LoadForTest, WrappedCausesStayRecognisable) {
  File f = Complete();
  f.OTPPepperFile = dir_ / "secrets/none";
  base::Result<Config> got = Load(f, SecretOTP);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(base::ErrNotExist));
}

}  // namespace
}  // namespace torvex::serverconfig

namespace torvex::serverconfig {
namespace {

// Loads the small configuration that the shared test helpers offer, so that a change in the
// loader's rules is noticed here as well as in the tests that use it. It does not need the
// fixture, because mask 0 reads no secret files.
TEST(SharedFixtureTest, MinimalServerJSONLoadsWithoutSecrets) {
  testing::TempDir dir;
  testing::WriteFile(dir / "server.json", testing::MinimalServerJSON(), 0644);
  base::Result<Config> got = LoadFor(dir / "server.json", 0);
  ASSERT_TRUE(got) << got.error().text();
  // The ampersand and the angle brackets must come out of the JSON as plain characters.
  EXPECT_EQ(got->ServerDisplayName, "Files & More <Test>");
  EXPECT_EQ(got->ServerID, "files-example");
}

}  // namespace
}  // namespace torvex::serverconfig
