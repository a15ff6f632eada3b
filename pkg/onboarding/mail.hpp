// Onboarding mail as a complete Internet message: the one-time-code mail of
// a bundle and the invitation mail of a ticket, plain text and HTML, with the
// operator's branding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pkg/onboarding/records.hpp"
#include "pkg/realmbranding/branding.hpp"

namespace torvex::onboarding {

// The message of a claimed job from `sender` (the configured From), with
// Message-IDs on `message_id_domain`. Reads no file and no clock: the same
// arguments give the same bytes. The first broken rule is returned, in this
// order: sender, domain, claim, recipient, message id, branding, template,
// payload.
base::Result<std::string> RenderMail(std::string_view sender, std::string_view message_id_domain,
                                     const MailJob& job, const realmbranding::Branding& branding);

}  // namespace torvex::onboarding
