// The pre-commit hook that refuses every commit while a repository is
// deleted, and the marker by which each deletion recognises its own block.
#pragma once

#include <string>
#include <string_view>

namespace torvex::repoworker {

// "Torvex repository deletion ": the start of every deletion's marker.
inline constexpr std::string_view kGenericDeletionMarker = "Torvex repository deletion ";

// "Torvex repository deletion <operation_id>", the id exactly as given.
std::string deletionMarker(std::string_view operation_id);

// `text` as one single-quoted shell word: a quote inside is written '\''.
std::string shellSingleQuoted(std::string_view text);

// The three-line script that prints "<marker>: commits are blocked" to
// standard error and exits 1. Whatever the id holds reaches printf as one
// literal, so nothing of it runs.
std::string blockingHookScript(std::string_view operation_id);

// True when `content` is the block of this operation: the printed text is
// looked for as the operation's script holds it.
bool holdsDeletionBlock(std::string_view content, std::string_view operation_id);

// pre-commit.torvex-delete-<operation_id>.original
std::string deletionHookBackupName(std::string_view operation_id);

}  // namespace torvex::repoworker
