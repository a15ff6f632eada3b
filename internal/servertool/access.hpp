// The static access record of every program and command that opens the
// server's state through openFiles, or derives its profile from one.
//
// A few records change with the request; the caller sets the flag on its
// copy before openFiles:
//   kAdminTicketCreateAccess: needRealmAlias when --join-realm-alias is given;
//   kOnboardTakeAccess:       needDemoCapacity for a demo request;
//   kSSHAuthResponseAccess:   needOTP for a one-time code answer.
// kAdminAlertAccess and kAdminCapacityAccess are not opened through
// openFiles: their handlers begin the sandbox and load the configuration
// themselves and only take the labelled paths from repositoryProfile.
#pragma once

#include "internal/servertool/common.hpp"

namespace torvex::servertool {

extern const toolAccess kWorkerDeployAccess;  // "torvex-worker/deploy"

extern const toolAccess kAdminTicketCreateAccess;       // "torvex-admin/ticket-create"
extern const toolAccess kAdminTicketResendAccess;       // "torvex-admin/ticket-resend"
extern const toolAccess kAdminTicketRevokeAccess;       // "torvex-admin/ticket-revoke"
extern const toolAccess kAdminTicketListAccess;         // "torvex-admin/ticket-list"
extern const toolAccess kAdminOperationInspectAccess;   // "torvex-admin/operation-inspect"
extern const toolAccess kAdminClientRevokeAccess;       // "torvex-admin/client-revoke"
extern const toolAccess kAdminClientRevokeRealmAccess;  // "torvex-admin/client-revoke-realm"
extern const toolAccess kAdminRepoTransferOwnerAccess;  // "torvex-admin/repo-transfer-owner"
extern const toolAccess kAdminRepoActivateAccess;       // "torvex-admin/repo-activate"
extern const toolAccess kAdminRepoCheckStateAccess;     // "torvex-admin/repo-check-state"
extern const toolAccess kAdminRepoRotateAccess;         // "torvex-admin/repo-rotate"
extern const toolAccess kAdminRepoPruneAccess;          // "torvex-admin/repo-prune"
extern const toolAccess kAdminRepoLockGuardsAccess;     // "torvex-admin/repo-lock-guards"
extern const toolAccess kAdminReapLockRequestsAccess;   // "torvex-admin/reap-lock-requests"
extern const toolAccess kAdminReapPassportsAccess;      // "torvex-admin/reap-passports"
extern const toolAccess kAdminErasureCompleteAccess;    // "torvex-admin/erasure-complete"
extern const toolAccess kAdminDemoReapAccess;           // "torvex-admin/demo-reap"
extern const toolAccess kAdminShareListAccess;          // "torvex-admin/share-list"
extern const toolAccess kAdminShareDeleteAccess;        // "torvex-admin/share-delete"
extern const toolAccess kAdminAlertAccess;              // "torvex-admin/alert"
extern const toolAccess kAdminCapacityAccess;           // "torvex-admin/capacity"

extern const toolAccess kMailSendAccess;          // "torvex-mail/send"
extern const toolAccess kOperationRecoverAccess;  // "torvex-operation/recover"
extern const toolAccess kOperationInspectAccess;  // "torvex-operation/inspect"
extern const toolAccess kOnboardTakeAccess;       // "torvex-onboard/take"
extern const toolAccess kSSHAuthResponseAccess;   // "torvex-ssh-auth/response"

}  // namespace torvex::servertool
