// The TLS half of the connection. The engine works on memory buffers and
// the connection moves its records over the socket itself, so every wait
// keeps its deadline and the context's watch, and a vanished peer cannot
// raise SIGPIPE.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/crypto.hpp"
#include "pkg/smtpsubmit/conn.hpp"

namespace torvex::smtpsubmit {

namespace {

// Why a handshake failed, as far as a retry is concerned.
enum class TLSFailureKind { kUnknownAuthority, kNameMismatch, kInvalidCertificate, kNotTLS };

// Attached to an error to mark a cause that a retry will not cure. The type is local to this file,
// so errors raised elsewhere cannot carry it.
struct TLSFailure {
  TLSFailureKind kind;
};

// Anything not named here, such as an expired certificate, falls under kInvalidCertificate. All
// kinds weigh the same for a retry.
TLSFailureKind VerifyKind(long result) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return TLSFailureKind::kUnknownAuthority;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TLSFailureKind::kNameMismatch;
    default:
      return TLSFailureKind::kInvalidCertificate;
  }
}

// Reasons OpenSSL gives when the first record is not a TLS record.
bool IsRecordHeaderReason(int reason) {
  // A relay that opens with "220 " in clear ends up here: its text is parsed as a record header
  // and makes no sense as one.
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNKNOWN_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// The failure of a TLS call, classified when the handshake's certificate
// check or the first record explains it.
base::Error TLSError(SSL* ssl, std::string_view what) {
  // Asked first, because the verify result names the exact cause, while the error queue has only a
  // general failure.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return base::Error::Typed(
        TLSFailure{VerifyKind(verify)},
        fmt::format("{}: certificate verify failed: {}", what, X509_verify_cert_error_string(verify)));
  }
  // Peeked, not taken, so that OpenSslError can still report the same entry. It is 0 when the
  // queue is empty.
  const unsigned long code = ERR_peek_error();
  base::Error err = base::OpenSslError(what);
  if (code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL && IsRecordHeaderReason(ERR_GET_REASON(code))) {
    return base::Error::Typed(TLSFailure{TLSFailureKind::kNotTLS},
                              fmt::format("{} (the relay does not speak TLS)", err));
  }
  return err;
}

}  // namespace

// Whatever was not classified counts as worth a retry, time-outs and lost connections included.
bool isTransientTLSError(const base::Error& err) { return err.as<TLSFailure>() == nullptr; }

base::Error Conn::flush_tls(base::SteadyTime deadline) {
  char buf[16384];
  for (;;) {
    // An empty memory buffer reads as zero or less, which ends the loop; more than 16,384 waiting
    // bytes take several rounds.
    const int n = BIO_read(tls_out_, buf, sizeof buf);
    if (n <= 0) return {};
    if (base::Error err = raw_write(std::string_view(buf, static_cast<std::size_t>(n)), deadline)) {
      return err;
    }
  }
}

// Repeats one OpenSSL call until it succeeds or fails, moving records between the memory buffers
// and the socket in between. The call must return 1 on success and stand being repeated with the
// same arguments.
base::Error Conn::drive_tls(const std::function<int()>& call, std::string_view what,
                            base::SteadyTime deadline) {
  for (;;) {
    // SSL_get_error also looks at the error queue, so an entry left by earlier work could turn a
    // plain "want read" into a failure.
    ERR_clear_error();
    const int rc = call();
    const int code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(tls_, rc);
    base::Error failure;
    // Captured before the flush, whose own OpenSSL calls could disturb the error queue.
    if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) failure = TLSError(tls_, what);
    // Records made before a failure (an alert) still go to the peer.
    base::Error flushed = flush_tls(deadline);
    // The TLS failure outranks a failed flush, as it explains more.
    if (failure) return failure;
    if (flushed) return flushed;
    switch (code) {
      case SSL_ERROR_NONE:
        return {};
      case SSL_ERROR_WANT_READ: {
        char buf[16384];
        // The flush above has to come first: a ClientHello still in the buffer would leave both
        // sides waiting until the deadline.
        base::Result<std::size_t> n = raw_read(buf, sizeof buf, deadline);
        if (!n) return n.error();
        if (BIO_write(tls_in_, buf, static_cast<int>(*n)) != static_cast<int>(*n)) {
          return base::OpenSslError(what);
        }
        continue;
      }
      case SSL_ERROR_WANT_WRITE:
        // Nothing to wait for, since the flush has already emptied the output buffer.
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return base::Errorf("{}: TLS connection closed by the relay", what);
      default:
        return base::Errorf("{}: TLS failure {}", what, code);
    }
  }
}

base::Result<std::size_t> Conn::tls_read(char* buf, std::size_t size, base::SteadyTime deadline) {
  std::size_t got = 0;
  base::Error err = drive_tls([&] { return SSL_read_ex(tls_, buf, size, &got); }, "read", deadline);
  if (err) return base::Fail(err);
  return got;
}

base::Error Conn::tls_write(std::string_view data, base::SteadyTime deadline) {
  // Only the bytes taken are dropped, and all rounds share one deadline. Empty data makes no
  // OpenSSL call.
  while (!data.empty()) {
    std::size_t put = 0;
    base::Error err = drive_tls([&] { return SSL_write_ex(tls_, data.data(), data.size(), &put); },
                                "write", deadline);
    if (err) return err;
    data.remove_prefix(put);
  }
  return {};
}

// Call once per connection, with nothing of the plain dialogue still under way: it sets the TLS
// members anew and returns when the handshake is complete or has failed.
base::Error Conn::upgrade_tls(const std::string& server_name, const std::optional<CertPool>& roots,
                              base::SteadyTime deadline) {
  tls_ctx_ = SSL_CTX_new(TLS_client_method());
  if (tls_ctx_ == nullptr) return base::OpenSslError("tls context");
  if (SSL_CTX_set_min_proto_version(tls_ctx_, TLS1_2_VERSION) != 1) {
    return base::OpenSslError("tls minimum version");
  }
  if (roots) {
    // Given roots replace the system's, they do not add to them, so an empty pool trusts no relay.
    // The call takes its own reference to the store.
    SSL_CTX_set1_cert_store(tls_ctx_, roots->store());
  } else if (SSL_CTX_set_default_verify_paths(tls_ctx_) != 1) {
    return base::OpenSslError("tls system roots");
  }
  // Without this a client completes the handshake even when the certificate check fails.
  SSL_CTX_set_verify(tls_ctx_, SSL_VERIFY_PEER, nullptr);
  tls_ = SSL_new(tls_ctx_);
  if (tls_ == nullptr) return base::OpenSslError("tls session");
  tls_in_ = BIO_new(BIO_s_mem());
  tls_out_ = BIO_new(BIO_s_mem());
  if (tls_in_ == nullptr || tls_out_ == nullptr) {
    // Until SSL_set_bio hands them over, the buffers belong to this method. One of them may be
    // null, which BIO_free accepts.
    BIO_free(tls_in_);
    BIO_free(tls_out_);
    tls_in_ = tls_out_ = nullptr;
    SSL_free(tls_);
    tls_ = nullptr;
    return base::OpenSslError("tls buffers");
  }
  // An empty input buffer must mean "try again" and not end of file; drive_tls then sees
  // SSL_ERROR_WANT_READ and reads from the socket.
  BIO_set_mem_eof_return(tls_in_, -1);
  // From here the session owns both buffers and SSL_free releases them; tls_in_ and tls_out_ only
  // borrow them.
  SSL_set_bio(tls_, tls_in_, tls_out_);

  // The name is checked as an address when it is one, else as a DNS name,
  // which then also goes out as SNI.
  in6_addr any{};
  const bool literal = inet_pton(AF_INET, server_name.c_str(), &any) == 1 ||
                       inet_pton(AF_INET6, server_name.c_str(), &any) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(tls_);
  if (literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) {
      return base::OpenSslError("tls server name");
    }
  } else {
    // A "*" may stand for a whole label but not for part of one, so "re*.torvex.test" matches
    // nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(tls_, server_name.c_str()) != 1 ||
        SSL_set_tlsext_host_name(tls_, server_name.c_str()) != 1) {
      return base::OpenSslError("tls server name");
    }
  }
  SSL_set_connect_state(tls_);
  return drive_tls([&] { return SSL_do_handshake(tls_); }, "tls handshake", deadline);
}

}  // namespace torvex::smtpsubmit
