// The torvex-links program: the service and its maintenance check mode.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "public-shares/linkservice/config.hpp"
#include "public-shares/linkservice/fastcgi_server.hpp"

namespace torvex::publicshares::linkservice {

// What answers the requests; unset: the link pages (Handler).
using PagesFactory = std::function<HTTPHandler(const Runtime&)>;

// The service until `ctx` ends (a signal) or the FastCGI server fails.
// Start-up errors come after the steps already taken were undone.
base::Error run(const base::Context& ctx, const std::string& config_path, std::ostream& err,
                const PagesFactory& pages = {});

// Prints the cache root's maintenance status as one JSON line on `out` and
// fails unless the last pass succeeded recently.
base::Error checkMaintenance(const std::string& config_path, std::ostream& out);

// The program: the arguments after its name; the exit status.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         const PagesFactory& pages = {});

}  // namespace torvex::publicshares::linkservice
