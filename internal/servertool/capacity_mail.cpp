/*
 * Composes one capacity alert as a complete message, with headers, an empty line and the body, and
 * passes finished messages to the SMTP library through a replaceable function object.
 */
#include "internal/servertool/capacity_mail.hpp"

#include <algorithm>

#include "pkg/smtpsubmit/submit.hpp"

namespace torvex::servertool {

std::function<base::Error(const base::Context&, const std::string&, const std::string&,
                          const std::string&, const smtpsubmit::Config&)>
    smtpSubmit = [](const base::Context& ctx, const std::string& from, const std::string& recipient,
                    const std::string& message, const smtpsubmit::Config& smtp) {
      return smtpsubmit::Submit(ctx, smtp, smtpsubmit::Request{from, recipient, message});
    };

std::string capacityMailMessage(const serverconfig::Config& config, std::string_view recipient,
                                const storagewatch::Mail& mail, base::Time now) {
  std::string server = config.ServerDisplayName;
  // A line feed in the display name would split the Server line in two; "Files\nof Example"
  // becomes "Files of Example".
  std::replace(server.begin(), server.end(), '\n', ' ');
  std::string out;
  out += "From: " + config.SMTPFrom + "\r\n";
  out += "To: " + std::string(recipient) + "\r\n";
  out += "Subject: Torvex server capacity alert\r\n";
  // Built from the mail's id and not from the time, so composing the same pending mail again gives
  // the same Message-ID.
  out += "Message-ID: <capacity-" + mail.id + "@" + config.MessageIDDomain + ">\r\n";
  out += "Date: " + base::FormatRFC5322Local(now) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "\r\n";
  out += "Server: " + server + "\r\n";
  out += mail.text + "\r\n";
  return out;
}

}  // namespace torvex::servertool
