// The payload record of each of the nine operations, members in wire order;
// an optional member is written only when it is not zero.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.hpp"

namespace torvex::mobile::v1 {

// With no members to compare, two values of this type are equal, whatever request they came from.
struct ListRepositoriesPayload {
  static auto json_members() { return std::tuple<>{}; }
  friend bool operator==(const ListRepositoriesPayload&, const ListRepositoriesPayload&) = default;
};

struct ListDrawersPayload {
  static auto json_members() { return std::tuple<>{}; }
  friend bool operator==(const ListDrawersPayload&, const ListDrawersPayload&) = default;
};

// Neither number is marked kOmitEmpty, so both are written even at zero, unlike the revision of
// ListDirectoryPayload.
struct RefreshManifestPayload {
  std::string repo_id;
  std::int64_t known_view_generation = 0;
  std::int64_t known_repo_revision = 0;

  static auto json_members() {
    using base::json::Member;
    using P = RefreshManifestPayload;
    // Ties each wire name to its field. The order of this list is the wire order, so moving a line
    // changes the output. A new field must be added here by hand, or it would exist in memory
    // without being part of the JSON.
    return std::tuple{Member("repo_id", &P::repo_id),
                      Member("known_view_generation", &P::known_view_generation),
                      Member("known_repo_revision", &P::known_repo_revision)};
  }
  // Compares the fields themselves and not the list above, so a field added to the struct takes
  // part in equality without further work.
  friend bool operator==(const RefreshManifestPayload&, const RefreshManifestPayload&) = default;
};

struct ListDirectoryPayload {
  std::string repo_id;
  std::string path;           // empty for the root
  std::int64_t revision = 0;  // 0: the youngest

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = ListDirectoryPayload;
    // The root is sent as an empty path that is still written, while a revision of 0 is left out.
    // A request for the root at the youngest revision therefore carries just repo_id and path.
    return std::tuple{Member("repo_id", &P::repo_id), Member("path", &P::path),
                      Member("revision", &P::revision, kOmitEmpty)};
  }
  friend bool operator==(const ListDirectoryPayload&, const ListDirectoryPayload&) = default;
};

struct ReadObjectPayload {
  std::string repo_id;
  std::string path;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("repo_id", &ReadObjectPayload::repo_id),
                      Member("path", &ReadObjectPayload::path)};
  }
  friend bool operator==(const ReadObjectPayload&, const ReadObjectPayload&) = default;
};

struct UploadObjectPayload {
  std::string repo_id;
  std::string parent_path;
  std::string filename;
  // Written even at zero, so an empty file still states its length.
  std::int64_t size = 0;  // content bytes that follow the header
  std::string sha256;
  std::string content_type;
  // Zero and unset are the same thing here: at 0 the member is left out.
  std::int64_t observed_revision = 0;
  bool automatic = false;  // sent without a user action

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = UploadObjectPayload;
    // The three optional members come last. With an empty content_type, an observed_revision of 0
    // and automatic false, the record is written with five members, from repo_id to sha256.
    return std::tuple{Member("repo_id", &P::repo_id),
                      Member("parent_path", &P::parent_path),
                      Member("filename", &P::filename),
                      Member("size", &P::size),
                      Member("sha256", &P::sha256),
                      Member("content_type", &P::content_type, kOmitEmpty),
                      Member("observed_revision", &P::observed_revision, kOmitEmpty),
                      Member("automatic", &P::automatic, kOmitEmpty)};
  }
  friend bool operator==(const UploadObjectPayload&, const UploadObjectPayload&) = default;
};

// Differs from UploadObjectPayload in that it names a parent but no filename or content type, and
// counts the files it brings.
struct UploadTreePayload {
  std::string repo_id;
  std::string parent_path;
  std::int64_t file_count = 0;  // files in the tree pack
  std::int64_t size = 0;        // tree pack bytes that follow the header
  std::string sha256;
  bool automatic = false;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using P = UploadTreePayload;
    // Only automatic can be absent, and it is when false; file_count and size are written at zero
    // too.
    return std::tuple{
        Member("repo_id", &P::repo_id),       Member("parent_path", &P::parent_path),
        Member("file_count", &P::file_count), Member("size", &P::size),
        Member("sha256", &P::sha256),         Member("automatic", &P::automatic, kOmitEmpty)};
  }
  friend bool operator==(const UploadTreePayload&, const UploadTreePayload&) = default;
};

struct OperationStatusPayload {
  std::string target_request_id;  // of an earlier upload

  static auto json_members() {
    using base::json::Member;
    // Not optional, so an empty id is written as an empty string and not dropped. Nothing in this
    // record checks the id.
    return std::tuple{Member("target_request_id", &OperationStatusPayload::target_request_id)};
  }
  friend bool operator==(const OperationStatusPayload&, const OperationStatusPayload&) = default;
};

// Holds the address as given; its form is not checked here, and an empty one is still written.
struct RequestDesktopJoinPayload {
  std::string email;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("email", &RequestDesktopJoinPayload::email)};
  }
  friend bool operator==(const RequestDesktopJoinPayload&,
                         const RequestDesktopJoinPayload&) = default;
};

}  // namespace torvex::mobile::v1
