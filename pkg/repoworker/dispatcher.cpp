/*
 * Turns one control ticket from a stream into one line of JSON result. The input is read up to a
 * hard limit, its type alone is decoded to pick that type's own limit, and only then is the whole
 * ticket parsed. The session comes from the client's stored view, not from the ticket, and passes
 * the optional admission before the worker handles anything. The result is encoded in full before
 * the first byte is written.
 */
#include "pkg/repoworker/dispatcher.hpp"

#include <fcntl.h>

#include <optional>
#include <tuple>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace torvex::repoworker {

namespace v1 = control::v1;

const base::Error ErrDispatcherIncomplete = base::Error::New("repository dispatcher is incomplete");
const base::Error ErrServiceWCNotAbsolute =
    base::Error::New("service working copy must be absolute");
const base::Error ErrClientViewIdentityMismatch = base::Error::New("client view identity mismatch");

namespace {

// Only the member the limit depends on.
struct Envelope {
  std::string type;
  static auto json_members() { return std::tuple{base::json::Member("type", &Envelope::type)}; }
};

}  // namespace

base::Result<Session> ViewResolver::Resolve(std::string_view client_id) const {
  if (ServiceWC.empty() || ServiceWC.front() != '/') return base::Fail(ErrServiceWCNotAbsolute);
  std::string path =
      base::CleanPath(ServiceWC + "/clients/" + std::string(client_id) + "/view.json");
  base::Result<clientview::View> view = clientview::Load(path);
  if (!view) return base::Fail(view.error());
  // Catches a view file copied into another client's directory, which would give this id the
  // rights of the other.
  if (view->client_id != client_id) return base::Fail(ErrClientViewIdentityMismatch);
  Session session;
  session.ClientID = view->client_id;
  session.RealmID = view->realm_id;
  session.CanCreateRepositories = view->CanCreateRepositories();
  // Moving empties the view's list, so anything computed from the whole view has to come before.
  session.Repositories = std::move(view->repositories);
  session.ReadOnly = view->client_role == "ro";
  return session;
}

base::Result<std::string> ReadLimited(std::istream& in, std::size_t limit) {
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - data.size());
    in.read(buf, static_cast<std::streamsize>(want));
    std::streamsize got = in.gcount();
    data.append(buf, static_cast<std::size_t>(got));
    // A short last read sets both eofbit and failbit, so the end has to be tested before the
    // failure.
    if (in.eof()) return data;
    if (in.bad() || in.fail())
      return base::Fail(base::Error::New("read control ticket: read error"));
  }
  return data;
}

base::Error Dispatcher::Serve(const base::Context& ctx, std::string_view client_id,
                              std::istream& in, std::ostream& out) const {
  if (!worker || !Resolver) return ErrDispatcherIncomplete;
  base::Result<std::string> raw = ReadLimited(in, kDispatchReadLimit);
  if (!raw) return raw.error();
  // The read limit is one byte above 2 MiB, so an input of 2097153 bytes or more is seen as too
  // long without reading the rest.
  if (raw->size() > kDispatchReadLimit - 1) return v1::ErrTicketTooLarge;

  Envelope envelope;
  if (base::Error err = base::json::Decode(*raw, envelope, base::json::Mode::kLenient)) {
    return base::Wrapf(err, "parse control envelope: {}");
  }
  if (static_cast<std::int64_t>(raw->size()) > v1::TicketByteLimit(envelope.type)) {
    return v1::ErrTicketTooLarge;
  }
  // Trimmed only now, so white space around the ticket has counted towards the limit above.
  auto [ticket, parse_err] = v1::ParseTicket(base::TrimSpace(*raw));
  if (parse_err) return base::Wrapf(parse_err, "parse control ticket: {}");

  base::Result<Session> session = Resolver->Resolve(client_id);
  if (!session) return session.error();
  if (Admission) {
    if (base::Error err = Admission->Admit(*session, ticket)) return err;
  }
  auto [result, err] = worker->Handle(ctx, *session, ticket);
  if (err) return err;
  base::Result<std::string> line = base::json::EncodeCompact(result, base::json::Html::kKeep);
  if (!line) return line.error();
  out << *line << '\n';
  // Flushed before the check, as a buffered write error may show only then.
  out.flush();
  if (!out) return base::Error::New("write control result: write error");
  return {};
}

}  // namespace torvex::repoworker
