#pragma once

// Certificates minted in memory for the simulator and its tests (EC P-256, SHA-256): a CA, a
// server certificate for the loopback names, client certificates that name a merchant's mch_id,
// and certificates that a client must refuse (wrong host name, untrusted issuer).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace paydesk::simulator {

struct OpenSslDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, OpenSslDeleter>;
using Certificate = std::unique_ptr<X509, OpenSslDeleter>;

// A certificate with its private key. Functions here throw std::runtime_error when OpenSSL fails.
struct KeyedCertificate {
  Certificate certificate;
  PrivateKey key;

  // Another owner of the same certificate and key (OpenSSL counts their references).
  KeyedCertificate Shared() const;

  std::string CertificatePem() const;
  std::string PrivateKeyPem() const;  // unencrypted PKCS#8
  // PKCS#8 encrypted with AES-256-CBC under the pass phrase.
  std::string EncryptedPrivateKeyPem(std::string_view passPhrase) const;
};

class CertificateAuthority {
 public:
  // Mints a new key and a self-signed CA certificate.
  explicit CertificateAuthority(std::string_view commonName);
  // A CA kept from an earlier run; throws std::runtime_error when the key does not belong to the
  // certificate.
  explicit CertificateAuthority(KeyedCertificate kept);

  // Subject alternative names: an entry that parses as an IPv4 or IPv6 address becomes an IP
  // name, any other a DNS name. The first entry is also the common name.
  KeyedCertificate IssueServerCertificate(const std::vector<std::string>& hostNames) const;
  // A client certificate whose subject names the merchant: CN and OU are the mch_id.
  KeyedCertificate IssueClientCertificate(std::string_view mch_id) const;

  const X509& CertificateRef() const { return *self_.certificate; }
  const KeyedCertificate& Keyed() const { return self_; }
  std::string CertificatePem() const { return self_.CertificatePem(); }
  std::string PrivateKeyPem() const { return self_.PrivateKeyPem(); }

 private:
  KeyedCertificate self_;
};

// A server certificate signed by its own key, trusted by nobody.
KeyedCertificate MintSelfSignedServerCertificate(const std::vector<std::string>& hostNames);

// The common name of a certificate's subject; empty when it has none.
std::string SubjectCommonName(const X509& certificate);

// Reads the first certificate of a PEM text; throws std::runtime_error when there is none.
Certificate ReadCertificatePem(std::string_view pem);
// Reads an unencrypted private key from a PEM text; throws std::runtime_error when there is none.
PrivateKey ReadPrivateKeyPem(std::string_view pem);

}  // namespace paydesk::simulator
