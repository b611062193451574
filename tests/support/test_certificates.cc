/*
 * Builds a self-signed EC certificate authority and server certificates signed by it with OpenSSL,
 * and hands both out as PEM text. make_cert produces an unsigned certificate with serial,
 * validity, subject, issuer and key identifiers. Each caller then adds its own constraints and
 * usages and signs last, because the signature covers every extension added before it. OpenSSL
 * objects live in unique_ptrs with custom deleters. Every OpenSSL failure that is checked throws
 * std::runtime_error.
 */
#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace ps::test {
namespace {

// Deleters that let unique_ptr release OpenSSL objects with their own free functions.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  // Every checked OpenSSL failure becomes an exception naming the step, so no half-built
  // certificate is returned.
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Pkey make_key() {
  // A fresh P-256 key on each call: the CA and every issued server certificate have keys of their
  // own.
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Passing both issuer and subject lets extensions such as the authority key identifier read the
  // issuer's subject key identifier.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// An unsigned certificate for `key` named `common_name`, issued by `issuer`
// (null for a self-signed one).
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 versions count from 0, so 2 means version 3, which the extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit makes the random serial a positive integer of at most eight bytes.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Valid from an hour before issue (-3600 s) until a day after it (24 × 3600 = 86400 s).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A null issuer makes the certificate its own signer, so issuer name and subject name match.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The subject key identifier must come first: for a self-signed certificate, "keyid:always"
  // takes the authority key identifier from this same certificate.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM of certificate");
  char* data = nullptr;
  // The pointer refers to the BIO's own memory, so it is copied into the string before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM of key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Defined here so that the header needs no OpenSSL types; the destructor is defaulted below, where
// Keys is complete, as unique_ptr requires.
struct TestCertificateAuthority::Keys {
  Pkey key;
  Cert cert;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name)
    : keys_(std::make_unique<Keys>()) {
  keys_->key = make_key();
  keys_->cert = make_cert(keys_->key.get(), common_name, nullptr);
  // Only the CA certificate is marked as a CA allowed to sign certificates and revocation lists;
  // both extensions are critical.
  add_extension(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Self-signed with its own key, after all extensions, since they fall under the signature.
  check(X509_sign(keys_->cert.get(), keys_->key.get(), EVP_sha256()) > 0, "CA signature");
  cert_pem_ = to_pem(keys_->cert.get());
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

IssuedCertificate TestCertificateAuthority::issue(const std::string& subject_alt_names) const {
  Pkey key = make_key();
  // Issued by the CA certificate, so issuer name and authority key identifier come from it; the
  // common name is fixed.
  Cert cert = make_cert(key.get(), "test server", keys_->cert.get());
  add_extension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  // The caller's string is parsed as an OpenSSL configuration value; a malformed one makes the
  // extension null and throws.
  add_extension(cert.get(), keys_->cert.get(), NID_subject_alt_name, subject_alt_names.c_str());
  // Signed with the CA's private key; the server key is returned alongside it in PEM.
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "server signature");
  return IssuedCertificate{to_pem(cert.get()), to_pem(key.get())};
}

}  // namespace ps::test
