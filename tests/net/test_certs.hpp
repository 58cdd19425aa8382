// Certificates made on the fly for TLS tests: a private authority and leaf
// certificates signed by it (optionally for the wrong name, or expired).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace hb::testing {

// Holds the PEM text of a private key and of its certificate, so one struct can act as both a
// signer and a leaf.
struct KeyCert {
  std::string keyPem;
  std::string certPem;
};

namespace certs_detail {

// Writes the certificate into a memory BIO and copies its bytes out before the BIO is freed, since
// the data pointer belongs to the BIO.
inline std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The key is written without a cipher, so the PEM text loads with no password.
inline std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The context names the issuer because extensions such as the subject key identifier are computed
// from the certificates it is given; an unparsable value throws instead of being skipped.
inline void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an owned certificate, or null when the text does not parse; the caller frees it.
inline X509* readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return c;
}

inline EVP_PKEY* readKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

// Signs a new certificate for `cn`; self-signed when `issuer` is null.
inline KeyCert make(const std::string& cn, const KeyCert* issuer, const std::string& san, bool isCA,
                    long notBeforeSecs, long notAfterSecs) {
  // Shared by all calls and incremented before use, so the first certificate gets serial 2 and
  // later ones never repeat within the process.
  static long serial = 1;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 encodes an X.509 v3 certificate, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  // Both bounds are seconds from now; for example, -3600 and 2592000 give a window from an hour
  // ago to thirty days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeSecs);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfterSecs);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // Without an issuer, the certificate and key stand in for themselves, giving a self-signed
  // certificate.
  X509* issuerCert = issuer ? readCert(issuer->certPem) : cert;
  EVP_PKEY* signKey = issuer ? readKey(issuer->keyPem) : key;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (isCA) {
    addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert, issuerCert, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert, issuerCert, NID_basic_constraints, "CA:FALSE");
    addExt(cert, issuerCert, NID_subject_alt_name, san);
    addExt(cert, issuerCert, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, signKey, EVP_sha256());
  KeyCert out{pemOf(key), pemOf(cert)};
  // Only parsed copies are freed here; in the self-signed case they alias cert and key, which are
  // freed below.
  if (issuer) {
    X509_free(issuerCert);
    EVP_PKEY_free(signKey);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace certs_detail

inline KeyCert MakeAuthority(const std::string& cn) {
  return certs_detail::make(cn, nullptr, "", true, -3600, 86400 * 30);
}

// A server certificate for `san` ("DNS:localhost,IP:127.0.0.1"), signed by ca.
inline KeyCert MakeServerCert(const KeyCert& ca, const std::string& san, bool expired = false) {
  // An expired certificate was valid from two days ago until one day ago.
  return certs_detail::make("test server", &ca, san, false, expired ? -86400 * 2 : -3600,
                            expired ? -86400 : 86400 * 30);
}

}  // namespace hb::testing
