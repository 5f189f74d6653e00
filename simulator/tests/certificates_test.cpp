// Certificates minted in memory: chains, names, purposes and the encrypted key form.

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "simulator/Certificates.h"

namespace paydesk::simulator {
namespace {

// Mints certificate authorities, leaf certificates and keys in memory and lets OpenSSL judge them.
// IssuedBy builds a trust store that holds one authority and asks whether a leaf verifies against
// it, while ReadKey opens a key's PEM text with or without a pass phrase. The tests go from chain,
// names and purposes to the encrypted key form, and then to the reader of PEM keys. Each test
// mints its own authority, so they share no state and can run in any order.
bool IssuedBy(const CertificateAuthority& ca, const KeyedCertificate& leaf) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
  X509_STORE_add_cert(store.get(), const_cast<X509*>(&ca.CertificateRef()));
  X509_STORE_CTX_init(context.get(), store.get(), leaf.certificate.get(), nullptr);
  return X509_verify_cert(context.get()) == 1;
}

// The result is empty when the text cannot be decoded or decrypted, because
// PEM_read_bio_PrivateKey then returns null, so callers test it for truth first. With no callback
// given, OpenSSL takes the last argument as a NUL-terminated pass phrase.
PrivateKey ReadKey(const std::string& pem, const char* passPhrase) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // A given pass phrase is supplied; none at all must not prompt, so an empty one is.
  return PrivateKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                            const_cast<char*>(passPhrase ? passPhrase : "")));
}

TEST(Certificates, MintedChainNamesItsHostsAndMerchant) {
  const CertificateAuthority ca("test CA");
  const auto server = ca.IssueServerCertificate({"localhost", "127.0.0.1", "::1"});
  const auto client = ca.IssueClientCertificate("1900012345");
  const auto lone = MintSelfSignedServerCertificate({"localhost", "127.0.0.1"});
  const CertificateAuthority other("other CA");

  EXPECT_TRUE(IssuedBy(ca, server));
  EXPECT_TRUE(IssuedBy(ca, client));
  // The two refusals show that the signer decides: lone vouches only for itself, and server was
  // signed by ca, not by other.
  EXPECT_FALSE(IssuedBy(ca, lone));
  EXPECT_FALSE(IssuedBy(other, server));

  X509* serverCertificate = server.certificate.get();
  EXPECT_EQ(X509_check_host(serverCertificate, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(serverCertificate, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(serverCertificate, "::1", 0), 1);
  EXPECT_EQ(X509_check_host(serverCertificate, "wrong.invalid", 0, 0, nullptr), 0);
  // Differs from a listed address in the last number only, so a certificate that matched the whole
  // loopback range would fail here.
  EXPECT_EQ(X509_check_ip_asc(serverCertificate, "127.0.0.2", 0), 0);

  EXPECT_EQ(X509_check_purpose(serverCertificate, X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_check_purpose(client.certificate.get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
  // Compared with 1 and not with 0, because X509_check_purpose can also return other values, such
  // as -1 on an error, and only 1 means plainly accepted.
  EXPECT_NE(X509_check_purpose(client.certificate.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(SubjectCommonName(*client.certificate), "1900012345");
  EXPECT_EQ(SubjectCommonName(ca.CertificateRef()), "test CA");

  const Certificate read = ReadCertificatePem(client.CertificatePem());
  EXPECT_EQ(X509_cmp(read.get(), client.certificate.get()), 0);
  EXPECT_THROW(ReadCertificatePem("not a certificate"), std::runtime_error);
}

TEST(Certificates, EncryptedKeyOpensOnlyWithItsPassPhrase) {
  const CertificateAuthority ca("test CA");
  const auto client = ca.IssueClientCertificate("1900012345");
  const std::string locked = client.EncryptedPrivateKeyPem("open sesame");
  EXPECT_NE(locked.find("ENCRYPTED PRIVATE KEY"), std::string::npos);

  const PrivateKey opened = ReadKey(locked, "open sesame");
  ASSERT_TRUE(opened);
  // EVP_PKEY_eq returns 0 for different keys and a negative value for keys it cannot compare, so
  // nothing but 1 will do.
  EXPECT_EQ(EVP_PKEY_eq(opened.get(), client.key.get()), 1);
  EXPECT_FALSE(ReadKey(locked, "wrong"));
  EXPECT_FALSE(ReadKey(locked, nullptr));

  const PrivateKey plain = ReadKey(client.PrivateKeyPem(), nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(EVP_PKEY_eq(plain.get(), client.key.get()), 1);
}

// The minted keys are read by a decoder of their own; any other unencrypted key still reads, the
// first key of a text that begins with something else too, and an encrypted one never does.
TEST(Certificates, PrivateKeyPemReadsEveryUnencryptedKey) {
  const CertificateAuthority ca("test CA");
  const KeyedCertificate minted = ca.IssueClientCertificate("1900012345");
  const PrivateKey rsa(EVP_RSA_gen(2048));
  ASSERT_TRUE(rsa);
  std::unique_ptr<BIO, decltype(&BIO_free)> rsaBio(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(rsaBio.get(), rsa.get(), nullptr, nullptr, 0,
                                                 nullptr, nullptr),
            1);
  char* rsaData = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL, so the text is
  // copied by its length while rsaBio is still alive.
  const long rsaLength = BIO_get_mem_data(rsaBio.get(), &rsaData);
  const std::string rsaTraditional(rsaData, static_cast<std::size_t>(rsaLength));

  // The key pointers are borrowed from minted and rsa, which must outlive the table. The last text
  // puts a certificate before the key, so the reader has to pass over a whole PEM block.
  const struct {
    std::string pem;
    const EVP_PKEY* key;
  } cases[] = {
      {minted.PrivateKeyPem(), minted.key.get()},
      {rsaTraditional, rsa.get()},
      {minted.CertificatePem() + minted.PrivateKeyPem(), minted.key.get()},
  };
  for (const auto& one : cases) {
    const PrivateKey read = ReadPrivateKeyPem(one.pem);
    ASSERT_TRUE(read) << one.pem.substr(0, 40);
    EXPECT_EQ(EVP_PKEY_eq(read.get(), one.key), 1) << one.pem.substr(0, 40);
  }
  EXPECT_THROW(ReadPrivateKeyPem(minted.EncryptedPrivateKeyPem("open sesame")), std::runtime_error);
  EXPECT_THROW(ReadPrivateKeyPem("not a key"), std::runtime_error);
}

}  // namespace
}  // namespace paydesk::simulator
