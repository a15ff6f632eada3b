#include "pkg/smtpsubmit/cert_pool.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <limits>

#include "base/crypto.hpp"

namespace torvex::smtpsubmit {

namespace {

base::Result<std::shared_ptr<X509_STORE>> NewStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return base::Fail(base::OpenSslError("X509_STORE_new"));
  return std::shared_ptr<X509_STORE>(store, X509_STORE_free);
}

}  // namespace

base::Result<CertPool> CertPool::Empty() {
  base::Result<std::shared_ptr<X509_STORE>> store = NewStore();
  if (!store) return base::Fail(store.error());
  return CertPool(*std::move(store));
}

base::Result<CertPool> CertPool::System() {
  base::Result<std::shared_ptr<X509_STORE>> store = NewStore();
  if (!store) return base::Fail(store.error());
  if (X509_STORE_set_default_paths(store->get()) != 1) {
    return base::Fail(base::OpenSslError("load system trust roots"));
  }
  // A missing default bundle or directory leaves entries in the queue.
  ERR_clear_error();
  return CertPool(*std::move(store));
}

std::size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return 0;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!in) {
    ERR_clear_error();
    return 0;
  }
  std::size_t added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0 && std::strlen(header) == 0) {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr && p == data + len && X509_STORE_add_cert(store_.get(), cert) == 1) {
        ++added;
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The end of the text shows as a "no start line" entry.
  ERR_clear_error();
  return added;
}

}  // namespace torvex::smtpsubmit
