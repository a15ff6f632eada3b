// The element ids and data attribute the upload page's markup shares with
// its form script; both sides take them from here.
#pragma once

#include <string_view>

namespace torvex::publicshares::web::upload_form_ids {

inline constexpr std::string_view kForm = "upload-form";
inline constexpr std::string_view kLabel = "upload-label";
inline constexpr std::string_view kDrop = "upload-drop";
inline constexpr std::string_view kFile = "upload-file";
inline constexpr std::string_view kName = "upload-name";
inline constexpr std::string_view kFolderLabel = "upload-folder-label";
inline constexpr std::string_view kFolder = "upload-folder";
inline constexpr std::string_view kReview = "upload-review";
inline constexpr std::string_view kSummary = "upload-summary";
inline constexpr std::string_view kList = "upload-list";
inline constexpr std::string_view kConfirm = "upload-confirm";
inline constexpr std::string_view kNotice = "upload-notice";
inline constexpr std::string_view kPreview = "upload-preview";
inline constexpr std::string_view kPreviewClose = "upload-preview-close";
inline constexpr std::string_view kPreviewName = "upload-preview-name";
inline constexpr std::string_view kPreviewBody = "upload-preview-body";

// On the form: the largest file the channel takes, in bytes.
inline constexpr std::string_view kMaxBytesAttribute = "data-max-bytes";

}  // namespace torvex::publicshares::web::upload_form_ids
