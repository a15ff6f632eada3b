/*
 * Turns header bytes into a checked Request and a Response into its reply text. ParseRequest
 * decodes one JSON object, refuses anything but white space after it, then calls ValidateRequest,
 * which checks schema and request id, the identity, and last the fields the operation allows.
 * Checks stop at the first failure, so their order decides which error a client sees. No state is
 * kept between calls.
 */
#include "pkg/vadir/v1/request.hpp"

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace torvex::vadir::v1 {

namespace {

// An empty Error means success and tests false, which is why callers can write if (Error err =
// ...) return err.
base::Error canonicalUuid(std::string_view value, std::string_view name) {
  if (base::IsCanonicalUuid(value)) return {};
  return base::Errorf("{} must be a canonical UUID", name);
}

// True when both fields are empty, as required by each operation except GET_WINDOW and
// GET_RELEASE.
bool windowFields(const Request& r) {
  return r.transfer_id.empty() && r.confirmation_token.empty();
}

base::Error windowRule(const Request& r) {
  if (r.offset < 0 || r.offset > r.identity.expected_size) {
    return base::Error::New("offset must be in range 0..expected_size");
  }
  // The offset check above keeps expected_size - offset from going negative, and subtracting
  // avoids the overflow that offset + payload_size could cause. With size 100, offset 99 leaves
  // room for one byte; offset 100 passes the first check but leaves none, so it fails here.
  if (r.payload_size < 1 || r.payload_size > kMaxWindowSize ||
      r.payload_size > r.identity.expected_size - r.offset) {
    return base::Errorf("payload_size must fit the generation and be in range 1..{}",
                        kMaxWindowSize);
  }
  return {};
}

bool getFields(const Request& r) {
  return r.revision > 0 && base::IsCanonicalUuid(r.transfer_id) &&
         base::IsCanonicalUuid(r.confirmation_token);
}

}  // namespace

// Upper case is refused so that a digest has a single spelling and can be compared as text.
bool IsSHA256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Error ValidateLogicalPath(std::string_view path) {
  if (path.empty() || path.size() > 4096 || !base::ValidUtf8(path)) {
    return base::Error::New("logical_path must be non-empty valid UTF-8 up to 4096 bytes");
  }
  // Comparing with the cleaned form refuses "a//b", "a/./b" and "a/../b" instead of silently
  // rewriting them.
  if (path.front() == '/' || path.back() == '/' || path.find('\\') != std::string_view::npos ||
      base::CleanPath(path) != path) {
    return base::Error::New("logical_path must be a canonical repository-relative slash path");
  }
  // The bytes are read as unsigned because a signed char would make those of multi-byte UTF-8
  // negative and so less than 32.
  for (unsigned char c : path) {
    if (c < 32 || c == 127) return base::Error::New("logical_path contains a control character");
  }
  // Only the whole first segment counts, so "x/.torvex-whales" passes. Without a slash, find gives
  // npos and substr takes the entire path.
  std::string_view first = path.substr(0, path.find('/'));
  if (first == kReservedFolder) {
    return base::Error::New("logical_path targets the reserved Vadir namespace");
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Still needed after the CleanPath test: ".", ".." and "../a" are already in clean form and
    // get this far.
    if (segment.empty() || segment == "." || segment == "..") {
      return base::Error::New("logical_path contains a non-canonical segment");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

base::Error ValidateIdentity(const Identity& id) {
  if (base::Error err = canonicalUuid(id.logical_repo_id, "logical_repo_id")) return err;
  if (base::Error err = ValidateLogicalPath(id.logical_path)) return err;
  if (base::Error err = canonicalUuid(id.generation_id, "generation_id")) return err;
  if (id.expected_size < 1 || id.expected_size > kMaxFileSize) {
    return base::Errorf("expected_size must be in range 1..{}", kMaxFileSize);
  }
  if (!IsSHA256Hex(id.sha256)) {
    return base::Error::New("sha256 must be 64 lowercase hexadecimal characters");
  }
  return {};
}

base::Error ValidateRequest(const Request& r) {
  if (r.schema != kSchema) return base::Errorf("unsupported Vadir schema {}", base::quote(r.schema));
  if (!base::IsCanonicalUuid(r.request_id)) {
    return base::Error::New("request_id must be a canonical UUID");
  }
  // Discovery names a file without knowing its generation, so the full identity check would refuse
  // it; the generation fields must be unset instead.
  if (r.operation == op::kGetDiscover) {
    const Identity& id = r.identity;
    if (!base::IsCanonicalUuid(id.logical_repo_id) || ValidateLogicalPath(id.logical_path) ||
        !id.generation_id.empty() || !id.sha256.empty() || id.expected_size != 0) {
      return base::Error::New("GET discovery requires only logical repository and path");
    }
  } else if (base::Error err = ValidateIdentity(r.identity)) {
    return err;
  }
  // Zero stands for absent here, as omitted members decode to zero.
  const bool no_window = r.offset == 0 && r.payload_size == 0;
  if (r.operation == op::kPutWindow) {
    if (r.revision != 0 || !windowFields(r)) {
      return base::Error::New("PUT window cannot carry GET fields");
    }
    return windowRule(r);
  }
  if (r.operation == op::kPutStatus || r.operation == op::kPutCommit) {
    if (r.revision != 0 || !windowFields(r) || !no_window) {
      return base::Error::New("status and commit requests cannot carry offset or payload");
    }
    return {};
  }
  if (r.operation == op::kGetDiscover) {
    if (r.revision <= 0 || !windowFields(r) || !no_window) {
      return base::Error::New("GET discovery requires only a positive snapshot revision");
    }
    return {};
  }
  if (r.operation == op::kGetQuote) {
    if (r.revision <= 0 || !windowFields(r) || !no_window) {
      return base::Error::New("GET quote requires only a positive revision");
    }
    return {};
  }
  if (r.operation == op::kGetWindow) {
    if (!getFields(r)) {
      return base::Error::New("GET window requires revision, transfer_id and confirmation_token");
    }
    return windowRule(r);
  }
  if (r.operation == op::kGetRelease) {
    if (!getFields(r) || !no_window) {
      return base::Error::New(
          "GET release requires revision, transfer_id and confirmation_token only");
    }
    return {};
  }
  // Reached only after the identity has passed, so an unknown operation with a bad sha256 reports
  // the sha256.
  return base::Errorf("unsupported Vadir operation {}", base::quote(r.operation));
}

base::Result<Request> ParseRequest(std::string_view header) {
  Request request;
  base::Result<std::size_t> end = base::json::DecodeFirst(header, request);
  if (!end) return base::Fail(end.error());
  // DecodeFirst stops after the first value, so without this check a second object after the
  // request would go unnoticed.
  if (base::json::InspectTail(header, *end).kind != base::json::TailKind::kEnd) {
    return base::Fail(base::Error::New("trailing JSON value"));
  }
  if (base::Error err = ValidateRequest(request)) return base::Fail(err);
  return request;
}

base::Result<std::string> EncodeResponse(const Response& response) {
  return base::json::EncodeCompact(response, base::json::Html::kKeep);
}

}  // namespace torvex::vadir::v1
