/*
 * Holds one constant record per program or command, naming the areas it works on and what it needs
 * opened. A flag that is not written keeps the default from toolAccess, so an omission says as
 * much as an entry. Designated initializers must follow the member order of toolAccess, which
 * fixes where a new flag may be placed. The header has to be included here: its extern
 * declarations give these constants external linkage, which a const at namespace scope otherwise
 * lacks.
 */
#include "internal/servertool/access.hpp"

namespace torvex::servertool {

using onboarding::AreaAll;
using onboarding::AreaAudit;
using onboarding::AreaOperations;
using onboarding::AreaTickets;

// The only record that sets needWorker. It asks for needWorkerPublic as well; the two are separate
// flags, and kOnboardTakeAccess sets just the second.
const toolAccess kWorkerDeployAccess{.name = "torvex-worker/deploy",
                                     .areas = AreaOperations,
                                     .write = true,
                                     .needWorker = true,
                                     .needWorkerPublic = true,
                                     .needActivation = true,
                                     .needSVN = true};

// Each record here that sets needSMTP also takes AreaAll, because sending mail works through the
// onboarding outbox.
const toolAccess kAdminTicketCreateAccess{.name = "torvex-admin/ticket-create",
                                          .areas = AreaAll,
                                          .write = true,
                                          .needCapacityWriter = true,
                                          .needSMTP = true};

// Starts from the same flags as ticket-create but stays a record of its own, so the realm alias
// flag set on a copy of that one has no bearing here.
const toolAccess kAdminTicketResendAccess{.name = "torvex-admin/ticket-resend",
                                          .areas = AreaAll,
                                          .write = true,
                                          .needCapacityWriter = true,
                                          .needSMTP = true};

// The areas are bits joined with |, here tickets and audit without operations. needSMTP is left
// out too, unlike in the create and resend records.
const toolAccess kAdminTicketRevokeAccess{.name = "torvex-admin/ticket-revoke",
                                          .areas = AreaTickets | AreaAudit,
                                          .write = true,
                                          .needCapacityWriter = true};

// Neither write nor needCapacityWriter is set: listing needs the tickets area and nothing more.
const toolAccess kAdminTicketListAccess{.name = "torvex-admin/ticket-list", .areas = AreaTickets};

// Asks for the same access as kOperationInspectAccess; only the name differs, so a change to one
// usually belongs in both.
const toolAccess kAdminOperationInspectAccess{.name = "torvex-admin/operation-inspect",
                                              .areas = AreaOperations};

// Sets needActivation and needSVN but not needCapacityWriter, which the repo commands that write
// do set.
const toolAccess kAdminClientRevokeAccess{.name = "torvex-admin/client-revoke",
                                          .areas = AreaOperations,
                                          .write = true,
                                          .needActivation = true,
                                          .needSVN = true};

// Repeats the flags of client-revoke under its own name. Nothing ties the two together, so a need
// added to one must be added to the other by hand.
const toolAccess kAdminClientRevokeRealmAccess{.name = "torvex-admin/client-revoke-realm",
                                               .areas = AreaOperations,
                                               .write = true,
                                               .needActivation = true,
                                               .needSVN = true};

// Needs the capacity writer and SVN but not needRepositoryData, the one flag that repo-activate
// adds to this set.
const toolAccess kAdminRepoTransferOwnerAccess{.name = "torvex-admin/repo-transfer-owner",
                                               .areas = AreaOperations,
                                               .write = true,
                                               .needCapacityWriter = true,
                                               .needSVN = true};

// Differs from repo-transfer-owner by needRepositoryData alone.
const toolAccess kAdminRepoActivateAccess{.name = "torvex-admin/repo-activate",
                                          .areas = AreaOperations,
                                          .write = true,
                                          .needCapacityWriter = true,
                                          .needRepositoryData = true,
                                          .needSVN = true};

// Leaves write unset although it asks for results, repository data and inspection. repo-prune
// takes the same needs and adds write and needCapacityWriter.
const toolAccess kAdminRepoCheckStateAccess{.name = "torvex-admin/repo-check-state",
                                            .areas = AreaOperations,
                                            .needRepoResults = true,
                                            .needRepositoryData = true,
                                            .needRepoInspection = true,
                                            .needSVN = true};

// The only record with needRotationArchive. Unlike repo-prune it does not ask for needRepoResults.
const toolAccess kAdminRepoRotateAccess{.name = "torvex-admin/repo-rotate",
                                        .areas = AreaOperations,
                                        .write = true,
                                        .needCapacityWriter = true,
                                        .needRepositoryData = true,
                                        .needRepoInspection = true,
                                        .needRotationArchive = true,
                                        .needSVN = true};

// This is the set of repo-check-state plus write and needCapacityWriter, so a need added to the
// check is likely to concern pruning too.
const toolAccess kAdminRepoPruneAccess{.name = "torvex-admin/repo-prune",
                                       .areas = AreaOperations,
                                       .write = true,
                                       .needCapacityWriter = true,
                                       .needRepoResults = true,
                                       .needRepositoryData = true,
                                       .needRepoInspection = true,
                                       .needSVN = true};

const toolAccess kAdminRepoLockGuardsAccess{.name = "torvex-admin/repo-lock-guards",
                                            .areas = AreaOperations,
                                            .needCapacityWriter = true,
                                            .needRepoResults = true,
                                            .needRepositoryData = true,
                                            .needSVN = true};

// The same set as reap-passports without needLockGuards.
const toolAccess kAdminReapLockRequestsAccess{.name = "torvex-admin/reap-lock-requests",
                                              .areas = AreaOperations,
                                              .write = true,
                                              .needCapacityWriter = true,
                                              .needRepoResults = true,
                                              .needRepositoryData = true,
                                              .needSVN = true};

// The only record with needLockGuards; the rest matches reap-lock-requests.
const toolAccess kAdminReapPassportsAccess{.name = "torvex-admin/reap-passports",
                                           .areas = AreaOperations,
                                           .write = true,
                                           .needCapacityWriter = true,
                                           .needRepoResults = true,
                                           .needRepositoryData = true,
                                           .needLockGuards = true,
                                           .needSVN = true};

// Every area: the mail step after the completion claims from the onboarding
// outbox first, which needs all three.
const toolAccess kAdminErasureCompleteAccess{.name = "torvex-admin/erasure-complete",
                                             .areas = AreaAll,
                                             .write = true,
                                             .needCapacityWriter = true,
                                             .needSMTP = true,
                                             .needRepoResults = true};

// needPublicShareState and publicShareStateWrite are separate flags. Both are set here and for
// share-delete, while share-list sets only the first.
const toolAccess kAdminDemoReapAccess{.name = "torvex-admin/demo-reap",
                                      .areas = AreaOperations,
                                      .write = true,
                                      .needOTP = true,
                                      .needActivation = true,
                                      .needRepoResults = true,
                                      .needRepositoryData = true,
                                      .needPublicShareState = true,
                                      .publicShareStateWrite = true,
                                      .needSVN = true};

// Names no areas and no write: the public share state is all it asks for.
const toolAccess kAdminShareListAccess{.name = "torvex-admin/share-list",
                                       .needPublicShareState = true};

// Rewrites channel records and removes mail jobs inside the gate.
const toolAccess kAdminShareDeleteAccess{.name = "torvex-admin/share-delete",
                                         .write = true,
                                         .needCapacityWriter = true,
                                         .needPublicShareState = true,
                                         .publicShareStateWrite = true};

// Names no areas. The flags equal those of kAdminCapacityAccess, and the two records differ only
// in name.
const toolAccess kAdminAlertAccess{
    .name = "torvex-admin/alert", .write = true, .needActivation = true, .needSVN = true};

const toolAccess kAdminCapacityAccess{
    .name = "torvex-admin/capacity", .write = true, .needActivation = true, .needSVN = true};

// Equals the record of erasure-complete except that needCapacityWriter is not set.
const toolAccess kMailSendAccess{.name = "torvex-mail/send",
                                 .areas = AreaAll,
                                 .write = true,
                                 .needSMTP = true,
                                 .needRepoResults = true};

// Takes all areas, where demo-reap takes operations only. Otherwise it has that record's flags
// without the two for public share state.
const toolAccess kOperationRecoverAccess{.name = "torvex-operation/recover",
                                         .areas = AreaAll,
                                         .write = true,
                                         .needOTP = true,
                                         .needActivation = true,
                                         .needRepoResults = true,
                                         .needRepositoryData = true,
                                         .needSVN = true};

// The program's own name is kept apart from "torvex-admin/operation-inspect", though the access is
// the same.
const toolAccess kOperationInspectAccess{.name = "torvex-operation/inspect",
                                         .areas = AreaOperations};

// Sets needWorkerPublic without needWorker, and needOTP from the start, whatever the request.
const toolAccess kOnboardTakeAccess{.name = "torvex-onboard/take",
                                    .areas = AreaAll,
                                    .write = true,
                                    .needCapacityWriter = true,
                                    .needOTP = true,
                                    .needWorkerPublic = true};

// needOTP stays out of the shared record; written here, it would be demanded for answers that
// carry no one-time code.
const toolAccess kSSHAuthResponseAccess{
    .name = "torvex-ssh-auth/response", .areas = AreaOperations, .write = true};

}  // namespace torvex::servertool
