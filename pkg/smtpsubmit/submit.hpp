// Submission of one message to one recipient through an SMTP relay, in one
// connection, with every failure classed as temporary or permanent.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/smtpsubmit/config.hpp"
#include "pkg/smtpsubmit/error.hpp"

namespace torvex::smtpsubmit {

struct Request {
  std::string EnvelopeFrom;  // envelope sender
  std::string Recipient;     // the one envelope recipient
  std::string Message;       // the whole message, headers included, lines ended by CR LF
};

// Opens a connection to the relay, upgrades it to TLS as the mode says,
// logs in when a username is set, sends the message and quits. Every
// failure is an Error value (see error.hpp). The connection is closed
// before returning, and at once when `ctx` ends, which fails the step in
// progress. Error texts never hold the username or the password.
base::Error Submit(const base::Context& ctx, const Config& config, const Request& request);

// Both addresses plain mailboxes (1 to 254 bytes, exactly one "@", none of
// "<", ">", CR, LF, blank or tab): else "invalid SMTP envelope address"; no
// bare CR or LF in the message: else "message contains bare CR or LF".
base::Error validateRequest(const Request& request);

}  // namespace torvex::smtpsubmit
