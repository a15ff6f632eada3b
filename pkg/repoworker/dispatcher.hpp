// One control ticket in, one control result out: the size limits, the
// session from the client's view, the admissions, then ticket handling.
// Every failure before a result exists is returned and nothing is written.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "pkg/clientview/view.hpp"
#include "pkg/control/v1/messages.hpp"
#include "pkg/repoworker/session.hpp"
#include "pkg/repoworker/worker.hpp"

namespace torvex::repoworker {

// Read limit of the whole input: the largest ticket limit (2 MiB) plus one.
inline constexpr std::size_t kDispatchReadLimit = 2 * 1024 * 1024 + 1;

extern const base::Error ErrDispatcherIncomplete;        // "repository dispatcher is incomplete"
extern const base::Error ErrServiceWCNotAbsolute;        // "service working copy must be absolute"
extern const base::Error ErrClientViewIdentityMismatch;  // "client view identity mismatch"

class SessionResolver {
 public:
  virtual ~SessionResolver() = default;
  virtual base::Result<Session> Resolve(std::string_view client_id) const = 0;
};

class SessionAdmission {
 public:
  virtual ~SessionAdmission() = default;
  // No error admits the ticket.
  virtual base::Error Admit(const Session& session, const control::v1::Ticket& ticket) const = 0;
};

// Reads `<ServiceWC>/clients/<client id>/view.json`.
class ViewResolver final : public SessionResolver {
 public:
  ViewResolver() = default;
  explicit ViewResolver(std::string service_wc) : ServiceWC(std::move(service_wc)) {}

  base::Result<Session> Resolve(std::string_view client_id) const override;

  std::string ServiceWC;
};

struct Dispatcher {
  std::shared_ptr<const Worker> worker;               // required
  std::shared_ptr<const SessionResolver> Resolver;    // required
  std::shared_ptr<const SessionAdmission> Admission;  // may be absent

  base::Error Serve(const base::Context& ctx, std::string_view client_id, std::istream& in,
                    std::ostream& out) const;
};

// Reads the whole stream, at most `limit` bytes.
base::Result<std::string> ReadLimited(std::istream& in, std::size_t limit);

}  // namespace torvex::repoworker
