#pragma once
// Certificates of the local CA through OpenSSL 3: ECDSA P-256 keys, ECDSA-SHA256 signatures,
// PEM certificates and PKCS #8 PEM keys. Names and alternative names are built through the
// API only; no caller text ever reaches a configuration string.
//
// Used by the certificate service (store CA and domain leaves) and by the proxy, which
// rebuilds a signing CA from the mirrored key and issues single-name leaves:
//   auto leaf = pw::x509::issue_leaf_with_rebuilt_ca(name, ca_key_pem, std::time(nullptr));
//   // leaf->cert_pem, leaf->key_pem
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "support/error.hpp"

namespace pw::x509 {

inline constexpr std::string_view kCaCommonName = "PondWisp Local Development CA";
inline constexpr std::string_view kCaOrganization = "PondWisp";

// Validity offsets in seconds from "now".
inline constexpr long kNewCaLifetime = 315'360'000;      // 3650 days
inline constexpr long kRebuiltCaBackdate = 86'400;       // one day
inline constexpr long kRebuiltCaLifetime = 315'273'600;  // 3649 days
inline constexpr long kLeafLifetime = 31'536'000;        // 365 days

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};

// An owned key pair.
class PrivateKey {
public:
    PrivateKey() = default;
    explicit PrivateKey(EVP_PKEY* p) : p_(p) {}
    [[nodiscard]] EVP_PKEY* get() const { return p_.get(); }
    explicit operator bool() const { return static_cast<bool>(p_); }

private:
    std::unique_ptr<EVP_PKEY, PkeyFree> p_;
};

// An owned certificate.
class Certificate {
public:
    Certificate() = default;
    explicit Certificate(X509* p) : p_(p) {}
    [[nodiscard]] X509* get() const { return p_.get(); }
    explicit operator bool() const { return static_cast<bool>(p_); }

private:
    std::unique_ptr<X509, X509Free> p_;
};

enum class CaProfile {
    fresh,    // notBefore now, notAfter now + 3650 days (a CA written to the store)
    rebuilt,  // notBefore now - 1 day, notAfter now + 3649 days (rebuilt around a stored key)
};

enum class LeafNames {
    with_wildcard,  // DNS:<domain>, DNS:*.<domain> (store leaves)
    exact_only,     // DNS:<domain> (the proxy's on-the-fly leaves)
};

struct IssuedPem {
    std::string cert_pem;  // the leaf alone
    std::string key_pem;   // PKCS #8
};

// A new ECDSA P-256 key pair.
Result<PrivateKey> generate_key();
// Parses the first PEM private key of `pem` (PKCS #8, SEC 1 or PKCS #1). Never prompts for a
// pass phrase: an encrypted key is an error.
Result<PrivateKey> parse_private_key_pem(std::string_view pem);
// PKCS #8 PEM ("BEGIN PRIVATE KEY").
Result<std::string> private_key_pem(const PrivateKey& key);

Result<std::string> certificate_pem(const Certificate& cert);
// The first CERTIFICATE section of `pem`.
Result<Certificate> parse_certificate_pem(std::string_view pem);

// Self-signed CA: CN then O, basicConstraints CA (no path length), keyUsage keyCertSign and
// cRLSign, a random positive serial of 127 bits.
Result<Certificate> make_ca(const PrivateKey& key, CaProfile profile, std::time_t now);

// Leaf for `domain` signed by `ca`/`ca_key`: subject CN=<domain>, issuer the CA's subject,
// keyUsage digitalSignature and keyEncipherment, EKU serverAuth, SAN as `names`, valid for
// 365 days from now. Refuses an empty or non-ASCII domain (IA5String names).
Result<Certificate> make_leaf(std::string_view domain, LeafNames names, const PrivateKey& leaf_key,
                              const Certificate& ca, const PrivateKey& ca_key, std::time_t now);

// New key pair plus leaf, as PEM texts, signed by the given CA certificate and key.
Result<IssuedPem> issue_leaf(std::string_view domain, std::string_view ca_cert_pem, std::string_view ca_key_pem,
                             std::time_t now, LeafNames names = LeafNames::exact_only);
// Rebuilds the CA (rebuilt profile) around `ca_key_pem`, then issues a leaf with it.
Result<IssuedPem> issue_leaf_with_rebuilt_ca(std::string_view domain, std::string_view ca_key_pem, std::time_t now,
                                             LeafNames names = LeafNames::exact_only);

// PEM scanning.
struct PemSection {
    std::string name;  // e.g. "CERTIFICATE", "PRIVATE KEY"
    std::string der;   // decoded body
};
enum class BadSection {
    fail,  // a section that does not decode ends the scan with the reader's error
    skip,  // such a section is passed over
};
// Every section of `text` in order.
Result<std::vector<PemSection>> read_pem_sections(std::string_view text, BadSection bad = BadSection::fail);
// Whether `text` holds a CERTIFICATE section; sections of other kinds before it are skipped
// and a section that does not decode before it is the reader's error.
Result<bool> has_certificate_section(std::string_view text);

// Checks of a certificate found on disk.
// Whether `cert` bears a signature made with `ca_key` (a key pair, or a public key alone) and
// `now` lies within its validity.
bool is_signed_and_current(X509* cert, EVP_PKEY* ca_key, std::time_t now);
// The end of `cert`'s validity; 0 when it cannot be read.
std::time_t valid_until(X509* cert);
// Whether `cert` names a wildcard ("*." followed by a name) among its DNS alternative names.
bool names_wildcard(X509* cert);

// The last OpenSSL error as text (and clears the queue); `fallback` when there is none.
std::string take_openssl_error(std::string_view fallback);

}  // namespace pw::x509
