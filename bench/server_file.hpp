// The server.json of the benchmarks that run a built program: everything
// below `dir`, the activation root at <dir>/act, its service working copy at
// <dir>/act/wc, repositories at <dir>/repos, results at <dir>/results.
#pragma once

#include <string>

namespace torvex::bench {

// Builds the text of a server.json by joining fixed JSON with two inserted strings, and returns it
// without creating any file or directory. The caller has to write it and to put the pepper,
// working copy and repositories at the paths it names. Both strings go in unescaped, so they must
// hold no quote, backslash or control character.
inline std::string ServerFileText(const std::string& d, const std::string& client_entry_path) {
  // For d = /tmp/b the activation root is /tmp/b/act, the working copy /tmp/b/act/wc and the
  // repositories root /tmp/b/repos. d should be absolute and without a trailing slash, since each
  // part adds its own.
  const std::string act = d + "/act";
  return "{\"schema\": \"torvex.server-toolchain/v2\", \"display_name\": \"Bench\",\n"
         "\"root\": \"" + d + "/onboarding\", \"otp_pepper_file\": \"" + d + "/pepper\",\n"
         "\"operation_ttl\": \"15m\", \"otp_attempts\": 5, \"reverse_port_first\": 20000,\n"
         "\"reverse_port_last\": 20010,\n"
         "\"activation\": {\"root\": \"" + act + "\", \"authorized_keys_file\": \"" + act +
             "/authorized_keys\", \"authz_file\": \"" + act + "/authz\",\n"
         "  \"service_working_copy\": \"" + act + "/wc\", \"service_repository\": \"" + d +
             "/repo\", \"repository_name\": \"service\",\n"
         "  \"client_entry_path\": \"" + client_entry_path + "\",\n"
         "  \"svn_binary\": \"/usr/bin/svn\", \"svnserve_binary\": \"/usr/bin/svnserve\"},\n"
         "\"repositories\": {\"root\": \"" + d + "/repos\", \"results_root\": \"" + d +
             "/results\", \"data_authz_file\": \"" + d + "/data-authz\",\n"
         "  \"svnadmin_binary\": \"/usr/bin/svnadmin\",\n"
         "  \"url_prefix\": \"svn+ssh://_torvex-data@files.example.org/repos/\"},\n"
         "\"invitation\": {\"server_id\": \"bench\", \"server_address\": "
         "\"files.example.org:2222\", \"known_host\": \"[files.example.org]:2222 ssh-ed25519 "
         "AAAAC3NzaC1lZDI1NTE5AAAAIFt1dGVzdGtleWZvcnRvcnZleA\"},\n"
         "\"smtp\": {\"address\": \"smtp.example.org:587\", \"server_name\": "
         "\"smtp.example.org\", \"from\": \"noreply@example.org\", \"tls\": \"starttls\", "
         "\"message_id_domain\": \"mail.example.org\"}}\n";
}

}  // namespace torvex::bench
