/*
 * Builds the JSON answer listing the public links of a client's realm, holding the service working
 * copy lock throughout. The outer function sets the time budget and takes the lock; inside it the
 * client is authorised, the realm's own repositories are picked from its view, their share
 * summaries are read, and the response is built against the versions the client already knows. An
 * observation fence is opened before the first read and confirmed after encoding, so an answer is
 * returned only if that confirmation succeeds.
 */
#include "internal/servertool/public_links_state.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "base/context.hpp"
#include "base/path.hpp"
#include "internal/servertool/serving_state_access.hpp"
#include "internal/servertool/serving_state_storage.hpp"
#include "pkg/publicstate/build.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/public_share_service.hpp"
#include "pkg/repoworker/publisher_authority.hpp"

namespace torvex::servertool {
namespace {

const base::Error errPublicLinksTooLarge =
    base::Error::New("public link state exceeds response limit");
// Covers waiting for the lock and the work under it together, so a long wait leaves less time for
// reading.
constexpr auto kPublicLinksBudget = std::chrono::seconds(45);

// The summaries of the realm's own active repositories, read from the
// channel store without writing it.
base::Result<std::vector<publicstate::Item>> realmLinks(const base::Context& ctx,
                                                        const serverconfig::Config& config,
                                                        const clientview::View& view) {
  std::vector<publicstate::Item> items;
  // Switched-off shares give an empty list, not an error, so the client still receives a complete
  // answer with no links.
  if (!config.PublicShares.Enabled) return items;
  std::map<std::string, std::string> names;
  std::vector<std::string> ids;
  for (const clientview::Repository& repo : view.repositories) {
    if (repo.state != "active" || repo.owner_realm_id != view.realm_id) continue;
    // A repository that appears twice in the view is queried once, under the display name seen
    // first; otherwise its links could be listed twice.
    if (names.emplace(repo.repo_id, repo.display_name).second) ids.push_back(repo.repo_id);
  }
  repoworker::ServicePublisher publisher;
  publisher.ServiceWC = config.Activation.ServiceWorkingCopy;
  auto channels = std::make_shared<publicshares::channel::Store>();
  channels->Root = config.PublicShares.EffectiveStateRoot(config.Repositories.ResultsRoot);
  channels->Authority = std::make_shared<const repoworker::PublisherAuthority>(publisher);
  repoworker::ChannelPublicShareService service{config.PublicShares.BaseURL, channels};
  base::Result<std::vector<control::v1::PublicShareSummary>> listed =
      service.ListOwnedRepositories(ctx, view.realm_id, ids);
  if (!listed) return base::Fail(listed.error());
  for (control::v1::PublicShareSummary& share : *listed) {
    share.invitation_message.clear();
    // The name is looked up before the share is moved from, as braces evaluate left to right.
    items.push_back(publicstate::Item{names[share.repo_id], std::move(share)});
  }
  return items;
}

base::Result<std::string> underLock(const base::Context& ctx, const std::string& client_id,
                                    const publicstate::Request& request,
                                    const serverconfig::Config& config) {
  // Must come before any state is read: a change between this point and the confirmation at the
  // end would otherwise go unnoticed.
  base::Result<ObservationConfirm> confirm = stateObservationFence(config.Activation.Root);
  if (!confirm) return base::Fail(confirm.error());
  reservation::v1::Request selector;
  selector.schema = std::string(reservation::v1::kSchemaV2);
  base::Result<authorizedView> authorized =
      authorizedStateView(config.Activation.ServiceWorkingCopy, client_id, selector);
  if (!authorized) return base::Fail(authorized.error());
  base::Result<std::vector<publicstate::Item>> items = realmLinks(ctx, config, authorized->view);
  if (!items) return base::Fail(items.error());
  base::Result<publicstate::Response> response = publicstate::Build(
      publicstate::Binding{config.ServerID, client_id, authorized->view.realm_id}, request, *items);
  if (!response) return base::Fail(response.error());
  base::Result<std::string> encoded = base::json::EncodeCompact(*response);
  if (!encoded) return base::Fail(encoded.error());
  // Measured on the encoded text; exactly 33554432 bytes, or 32 MiB, still passes.
  if (encoded->size() > kMaxPublicLinksResponseBytes) return base::Fail(errPublicLinksTooLarge);
  if (base::Error err = ctx.err()) return base::Fail(err);
  if (base::Error changed = (*confirm)()) return base::Fail(changed);
  return encoded;
}

}  // namespace

base::Result<std::string> publicLinksState(const std::string& client_id,
                                           const publicstate::Request& request,
                                           const serverconfig::Config& config) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kPublicLinksBudget);
  base::Result<std::string> answer = base::Fail(base::Error::New("public link state did not run"));
  base::Error locked = repoworker::WithFileLockContext(
      ctx, base::JoinPath(config.Activation.Root, ".service-wc.lock"),
      [&, &ctx = ctx]() -> base::Error {
        // The callback reports success even if underLock failed, so locked stands for trouble with
        // the lock alone and answer carries its own error. The placeholder above would surface
        // only if the callback had never run.
        answer = underLock(ctx, client_id, request, config);
        return {};
      });
  cancel();
  if (locked) return base::Fail(locked);
  return answer;
}

}  // namespace torvex::servertool
