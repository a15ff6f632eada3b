// The capacity alert mail: composed from a pending mail of the capacity
// state and submitted straight to the configured relay.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "internal/storagewatch/capacity_state.hpp"
#include "pkg/serverconfig/config.hpp"
#include "pkg/smtpsubmit/config.hpp"

namespace torvex::servertool {

// One SMTP submission of `message` from `from` to the one `recipient`;
// replaceable by tests. By default smtpsubmit::Submit.
extern std::function<base::Error(const base::Context& ctx, const std::string& from,
                                 const std::string& recipient, const std::string& message,
                                 const smtpsubmit::Config& smtp)>
    smtpSubmit;

// The message of one pending capacity mail, lines ended by CR LF, dated `now`
// in this process's time zone.
std::string capacityMailMessage(const serverconfig::Config& config, std::string_view recipient,
                                const storagewatch::Mail& mail, base::Time now);

}  // namespace torvex::servertool
