// A set of trusted root certificates for the relay's TLS certificate.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace torvex::smtpsubmit {

// Copies share one store; a pool is filled while the configuration is
// loaded and only read afterwards.
class CertPool {
 public:
  // A pool holding no certificate.
  static base::Result<CertPool> Empty();
  // The platform's trusted roots.
  static base::Result<CertPool> System();

  // Adds every certificate of the PEM text (other blocks and certificates
  // that do not parse are skipped) and returns how many were added.
  std::size_t AppendCertsFromPEM(std::string_view pem);

  // The store, for a TLS context.
  [[nodiscard]] X509_STORE* store() const { return store_.get(); }

 private:
  explicit CertPool(std::shared_ptr<X509_STORE> store) : store_(std::move(store)) {}
  std::shared_ptr<X509_STORE> store_;
};

}  // namespace torvex::smtpsubmit
