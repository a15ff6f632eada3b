// The one-shot mail pass: the first pending job along the onboarding, realm
// removal, data erasure and upload channel outboxes is claimed, rendered,
// submitted and its outcome recorded. At most one message per pass.
#pragma once

#include <functional>
#include <ostream>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/smtpsubmit/submit.hpp"

namespace torvex::servertool {

// The submission every step uses; tests replace it. Default: smtpsubmit::Submit.
using MailSubmitFunc = std::function<base::Error(const base::Context&, const smtpsubmit::Config&,
                                                 const smtpsubmit::Request&)>;
MailSubmitFunc& mailSubmit();

// The chain's entry; `files` opened with every area. The exit status:
// 0 sent or no work, 65 unrenderable, 69 permanently refused, 70 result
// not written, 75 temporary failure or a store failure.
int deliverPendingMail(const onboarding::Files& files, std::ostream& out, std::ostream& err,
                       const serverconfig::Config& config);
int deliverPendingRealmRemovalMail(std::ostream& out, std::ostream& err,
                                   const serverconfig::Config& config);
int deliverPendingDataErasureMail(std::ostream& out, std::ostream& err,
                                  const serverconfig::Config& config);
int deliverOneUploadChannelMail(std::ostream& out, std::ostream& err,
                                const serverconfig::Config& config);

}  // namespace torvex::servertool
