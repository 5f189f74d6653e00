/*
 * Mints and reads X.509 certificates and their keys with OpenSSL. Build assembles and signs a
 * certificate; the authority's constructor uses it for its own root, and IssueLeaf for server and
 * client certificates, signed by the authority or by their own key. Failing OpenSSL calls mostly
 * end in Fail, which turns the library's error queue into an exception, while owning pointers
 * release what was made so far. PEM text goes in and out through memory BIOs. The authority holds
 * its pair in self_, and issuing only reads it.
 */
#include "simulator/Certificates.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <stdexcept>
#include <utility>

namespace paydesk::simulator {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
struct BignumDeleter {
  void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;
struct ExtensionDeleter {
  void operator()(X509_EXTENSION* extension) const noexcept { X509_EXTENSION_free(extension); }
};
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionDeleter>;

// The L suffix makes the multiplication run in long.
constexpr long kValiditySeconds = 365L * 24 * 60 * 60;
// Start times are set back by this much, so that a peer whose clock runs up to an hour slow still
// accepts a new certificate.
constexpr long kClockSkewSeconds = 60L * 60;

// Reports the oldest queued error, then empties the queue so that a later failure does not show a
// leftover reason.
[[noreturn]] void Fail(std::string_view what) {
  std::array<char, 256> reason{};
  ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + " failed: " + reason.data());
}

// Zero and negative results both count as failure. Success need not be 1: X509_sign returns the
// signature's length.
void Check(int result, std::string_view what) {
  if (result <= 0) Fail(what);
}

// Used for the authority's own key; leaves get theirs from NewLeafKey.
PrivateKey NewKey() {
  PrivateKey key(EVP_EC_gen("P-256"));
  if (!key) Fail("EC P-256 key generation");
  return key;
}

// A P-256 key made through OpenSSL's EC_KEY, for the certificates issued at each start. OpenSSL
// 3.0 writes the public half of such a key into a certificate directly, where a key of
// EVP_EC_gen's goes through its encoder machinery: set up on first use, that costs a process
// that only starts a gateway for one call about a millisecond. Both keys act alike elsewhere.
PrivateKey NewLeafKey() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EC_KEY* made = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  PrivateKey key(EVP_PKEY_new());
  if (made == nullptr || !key || EC_KEY_generate_key(made) != 1 ||
      EVP_PKEY_assign_EC_KEY(key.get(), made) != 1) {
    // The EC_KEY still belongs to this function here: the assignment is the last test, and only
    // its success hands ownership to the key. It must be freed before Fail, which throws.
    EC_KEY_free(made);
    Fail("EC P-256 key generation");
  }
#pragma GCC diagnostic pop
  return key;
}

Bio NewMemoryBio() {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) Fail("memory BIO");
  return bio;
}

// The pointer leads into the BIO's own memory, so the text is copied out before the caller's BIO
// is freed.
std::string Drain(BIO& bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(&bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// The buffer has room for the 16 bytes of an IPv6 address; the parsed bytes themselves are not
// used.
bool IsIpAddress(const std::string& name) {
  std::array<unsigned char, 16> buffer{};
  return inet_pton(AF_INET, name.c_str(), buffer.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer.data()) == 1;
}

std::string SubjectAltNames(const std::vector<std::string>& hostNames) {
  std::string names;
  for (const auto& name : hostNames) {
    if (!names.empty()) names += ',';
    names += (IsIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  return names;
}

// The name parts that vary between certificates; an empty organizationalUnit leaves OU out
// altogether.
struct Subject {
  std::string commonName;
  std::string organizationalUnit;
};

// One certificate for `subjectKey`, signed by `issuerKey`; `issuer` is null for a self-signed one.
Certificate Build(EVP_PKEY& subjectKey, const Subject& subject, const X509* issuer,
                  EVP_PKEY& issuerKey, const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate certificate(X509_new());
  if (!certificate) Fail("certificate allocation");
  X509* cert = certificate.get();
  Check(X509_set_version(cert, X509_VERSION_3), "certificate version");

  Bignum serial(BN_new());
  if (!serial) Fail("serial number");
  // At most 127 random bits keep the serial positive and within 16 bytes, and make a repeat under
  // one issuer practically impossible without keeping a counter.
  Check(BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial number");
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) Fail("serial number");

  // Both times are offsets from now, so the certificate spans 365 days and one hour.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert), -kClockSkewSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds)) {
    Fail("validity period");
  }
  Check(X509_set_pubkey(cert, &subjectKey), "public key");

  X509_NAME* name = X509_get_subject_name(cert);
  const auto add = [&](const char* field, const std::string& value) {
    Check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                     0),
          "subject name");
  };
  add("O", "paydesk simulator");
  if (!subject.organizationalUnit.empty()) add("OU", subject.organizationalUnit);
  add("CN", subject.commonName);
  // A self-signed certificate takes its own subject as issuer. The name is copied as it stands, so
  // this has to follow the add calls.
  Check(X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name), "issuer name");

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context tells "hash" and "keyid" where to look: the subject identifier is computed from
  // cert's public key, which must already be set, and the authority identifier comes from the
  // issuer's certificate.
  X509V3_set_ctx(&context, issuer ? const_cast<X509*>(issuer) : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension) Fail("certificate extension");
    // X509_add_ext stores a copy, so the loop's own extension is freed at the end of each round.
    Check(X509_add_ext(cert, extension.get(), -1), "certificate extension");
  }

  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it.
  Check(X509_sign(cert, &issuerKey, EVP_sha256()), "certificate signature");
  return certificate;
}

// A null cipher writes the key unencrypted and ignores the pass phrase. The phrase is copied
// because a string_view need not end in a null character.
std::string KeyPem(const EVP_PKEY& key, const EVP_CIPHER* cipher, std::string_view passPhrase) {
  Bio bio = NewMemoryBio();
  const std::string phrase(passPhrase);
  Check(
      PEM_write_bio_PKCS8PrivateKey(bio.get(), &key, cipher, cipher ? phrase.c_str() : nullptr,
                                    cipher ? static_cast<int>(phrase.size()) : 0, nullptr, nullptr),
      "private key export");
  return Drain(*bio);
}

// With a null issuer and issuerKey the leaf signs itself with its new key. The extensions common
// to leaves go in front of the caller's own.
KeyedCertificate IssueLeaf(const Subject& subject, const X509* issuer, EVP_PKEY* issuerKey,
                           std::vector<std::pair<int, std::string>> extensions) {
  KeyedCertificate leaf;
  leaf.key = NewLeafKey();
  extensions.insert(extensions.begin(), {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_subject_key_identifier, "hash"}});
  // Only an issued leaf points to its issuer's key; "always" makes the build fail if the issuer
  // has no key identifier to copy.
  if (issuer) extensions.emplace_back(NID_authority_key_identifier, "keyid:always");
  leaf.certificate =
      Build(*leaf.key, subject, issuer, issuerKey ? *issuerKey : *leaf.key, extensions);
  return leaf;
}

}  // namespace

// Gives a second owner of the same OpenSSL objects, not a deep copy. Each reference is raised
// before the new pointer takes it, since both owners will release one; a missing half stays null.
KeyedCertificate KeyedCertificate::Shared() const {
  KeyedCertificate shared;
  if (certificate) {
    if (X509_up_ref(certificate.get()) != 1) Fail("certificate reference");
    shared.certificate.reset(certificate.get());
  }
  if (key) {
    if (EVP_PKEY_up_ref(key.get()) != 1) Fail("private key reference");
    shared.key.reset(key.get());
  }
  return shared;
}

std::string KeyedCertificate::CertificatePem() const {
  Bio bio = NewMemoryBio();
  Check(PEM_write_bio_X509(bio.get(), certificate.get()), "certificate export");
  return Drain(*bio);
}

// Needs a key to be present, as does the encrypted export: both dereference it.
std::string KeyedCertificate::PrivateKeyPem() const { return KeyPem(*key, nullptr, {}); }

std::string KeyedCertificate::EncryptedPrivateKeyPem(std::string_view passPhrase) const {
  return KeyPem(*key, EVP_aes_256_cbc(), passPhrase);
}

// pathlen:0 lets this authority sign leaves but no further authorities. The key is made first
// because it is both the subject's key and the signing one.
CertificateAuthority::CertificateAuthority(std::string_view commonName) {
  self_.key = NewKey();
  self_.certificate = Build(*self_.key, Subject{std::string(commonName), {}}, nullptr, *self_.key,
                            {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"}});
}

CertificateAuthority::CertificateAuthority(KeyedCertificate kept) : self_(std::move(kept)) {
  // The null checks run first, so OpenSSL compares the two only when both are there. A mismatch
  // leaves an entry in the error queue, which is cleared before throwing.
  if (!self_.certificate || !self_.key ||
      X509_check_private_key(self_.certificate.get(), self_.key.get()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("the CA's key does not belong to its certificate");
  }
}

KeyedCertificate CertificateAuthority::IssueServerCertificate(
    const std::vector<std::string>& hostNames) const {
  // Must precede the call to front() below, which is undefined on an empty list.
  if (hostNames.empty()) throw std::runtime_error("a server certificate needs a host name");
  // The first name also becomes the common name, while the alternative names list them all, the
  // first included.
  return IssueLeaf(
      Subject{hostNames.front(), {}}, self_.certificate.get(), self_.key.get(),
      {{NID_ext_key_usage, "serverAuth"}, {NID_subject_alt_name, SubjectAltNames(hostNames)}});
}

KeyedCertificate CertificateAuthority::IssueClientCertificate(std::string_view mch_id) const {
  if (mch_id.empty()) throw std::runtime_error("a client certificate needs an mch_id");
  // The mch_id is written twice, as common name and as organizational unit.
  return IssueLeaf(Subject{std::string(mch_id), std::string(mch_id)}, self_.certificate.get(),
                   self_.key.get(), {{NID_ext_key_usage, "clientAuth"}});
}

KeyedCertificate MintSelfSignedServerCertificate(const std::vector<std::string>& hostNames) {
  if (hostNames.empty()) throw std::runtime_error("a server certificate needs a host name");
  // No issuer is passed, so a client can only accept this certificate by trusting it directly.
  return IssueLeaf(
      Subject{hostNames.front(), {}}, nullptr, nullptr,
      {{NID_ext_key_usage, "serverAuth"}, {NID_subject_alt_name, SubjectAltNames(hostNames)}});
}

// Takes the first common name, converted to UTF-8 from whichever string type it is stored in. A
// missing name and a failed conversion both give an empty text.
std::string SubjectCommonName(const X509& certificate) {
  const X509_NAME* name = X509_get_subject_name(&certificate);
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  // OpenSSL allocated the converted text, so it is released here once copied.
  OPENSSL_free(utf8);
  return text;
}

// The BIO reads the caller's memory in place without copying it, so pem must stay valid for the
// whole call.
Certificate ReadCertificatePem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) Fail("memory BIO");
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) Fail("certificate import");
  return certificate;
}

namespace {

// The keys this file mints, unencrypted PKCS#8 EC keys, read by a decoder chosen for them: the
// general reader tries every decoder of every key type, which costs several times as much.
PrivateKey ReadMintedKeyPem(std::string_view pem) {
  EVP_PKEY* read = nullptr;
  const std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&read, "PEM", "PrivateKeyInfo", "EC",
                                    OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr),
      &OSSL_DECODER_CTX_free);
  // The decoder advances the pointer and reduces the length it is given, hence local copies of
  // both.
  auto data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t length = pem.size();
  if (!decoder || OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1) {
    EVP_PKEY_free(read);
    // This failure is not final, as the caller goes on to the general reader; a leftover entry
    // would otherwise be reported as the reason for a later one.
    ERR_clear_error();
    return nullptr;
  }
  return PrivateKey(read);
}

}  // namespace

PrivateKey ReadPrivateKeyPem(std::string_view pem) {
  // The quick decoder goes first; a key it cannot read, such as an RSA one, falls through to the
  // general reader, whose failure throws.
  if (PrivateKey key = ReadMintedKeyPem(pem)) return key;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) Fail("memory BIO");
  // No pass phrase callback: an encrypted key fails instead of prompting.
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) Fail("private key import");
  return key;
}

}  // namespace paydesk::simulator
