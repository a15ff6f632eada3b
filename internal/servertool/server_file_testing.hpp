// The server.json of the servertool tests: the activation paths of a
// fixture server, an onboarding store, repositories and results below
// `dir`, an invitation and an SMTP relay that nothing dials.
#pragma once

#include <string>

#include "pkg/activation/config.hpp"
#include "pkg/serverconfig/config.hpp"

namespace torvex::servertool::testing {

// An invitation of files.example.org and an SMTP relay that nothing dials.
inline void SetFixtureInvitationAndRelay(serverconfig::File& f) {
  f.Invitation.ServerID = "files-example";
  f.Invitation.ServerAddress = "files.example.org:2222";
  f.Invitation.KnownHost =
      "[files.example.org]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFt1dGVzdGtleWZvcnRvcnZleA";
  f.SMTP.Address = "smtp.example.org:587";
  f.SMTP.ServerName = "smtp.example.org";
  f.SMTP.From = "noreply@example.org";
  f.SMTP.MessageIDDomain = "mail.example.org";
  f.SMTP.TLS = "starttls";
}

inline serverconfig::File FixtureServerFile(const std::string& dir, const activation::Config& a) {
  serverconfig::File f;
  f.Schema = "torvex.server-toolchain/v2";
  f.DisplayName = "Torvex Files";
  f.Root = dir + "/onboarding";
  f.OTPPepperFile = dir + "/otp-pepper";
  f.OperationTTL = "15m";
  f.OTPAttempts = 5;
  f.ReversePortFirst = 20000;
  f.ReversePortLast = 20010;
  f.Activation = {a.Root,          a.SessionRoot,       a.AuthorizedKeysFile, a.AuthzFile,
                  a.ServiceWorkingCopy, a.ServiceRepository, a.RepositoryName,
                  a.ClientEntryPath, "",                a.SVNBinary,          a.SVNServeBinary};
  f.Repositories.Root = dir + "/repos";
  f.Repositories.ResultsRoot = dir + "/results";
  f.Repositories.SVNAdminBinary = "/usr/bin/svnadmin";
  f.Repositories.URLPrefix = "svn+ssh://_torvex-data@files.example.org/repos/";
  SetFixtureInvitationAndRelay(f);
  return f;
}

}  // namespace torvex::servertool::testing
