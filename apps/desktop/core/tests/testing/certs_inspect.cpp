/*
 * Reads single facts out of X.509 certificates through OpenSSL so that tests can compare them as
 * plain strings, numbers and flags. Most functions take a parsed certificate, and loading one from
 * PEM throws if it cannot be parsed. Decoded extensions and big numbers are owned by the function
 * that asked for them and freed before it returns, so results are copies. One function goes
 * further and verifies a leaf against a given CA.
 */
#include "testing/certs_inspect.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace pw::testing {

// Keeps the order of the name and repeated entries, with short labels such as "CN". Values are the
// stored bytes, with no character set conversion. The entries still belong to name and are not
// freed.
std::vector<std::pair<std::string, std::string>> name_entries(const X509_NAME* name) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        out.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                         std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                     static_cast<std::size_t>(ASN1_STRING_length(v))));
    }
    return out;
}

std::vector<std::string> dns_names(const pw::x509::Certificate& cert) {
    std::vector<std::string> out;
    auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    // Null when the certificate has no such extension, which gives an empty list.
    if (!gens) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
        if (g->type != GEN_DNS) {
            // Keeps the entry's place in the list, so a comparison with the expected DNS names
            // fails if, say, an IP address is among them.
            out.push_back("<non-dns>");
            continue;
        }
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                         static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
    }
    GENERAL_NAMES_free(gens);
    return out;
}

std::vector<std::string> extension_names(const pw::x509::Certificate& cert) {
    std::vector<std::string> out;
    for (int i = 0; i < X509_get_ext_count(cert.get()); ++i)
        out.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), i)))));
    return out;
}

std::vector<std::string> extended_key_usages(const pw::x509::Certificate& cert) {
    std::vector<std::string> out;
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
    if (!eku) return out;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) out.emplace_back(OBJ_nid2sn(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i))));
    // Frees the objects as well as the stack that holds them.
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return out;
}

// OpenSSL reports all bits set when the extension is absent, so the flag is tested first and
// absence becomes 0.
unsigned long key_usage(const pw::x509::Certificate& cert) {
    return X509_get_extension_flags(cert.get()) & EXFLAG_KUSAGE ? X509_get_key_usage(cert.get()) : 0;
}

bool is_ca(const pw::x509::Certificate& cert) {
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
    bool ca = bc && bc->ca;
    // Accepts null, so a certificate without the extension needs no branch of its own.
    BASIC_CONSTRAINTS_free(bc);
    return ca;
}

// -1 means no limit is given or the extension is missing, which differs from 0, a CA that allows
// no further CA below it.
long path_length(const pw::x509::Certificate& cert) {
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
    long n = bc && bc->pathlen ? ASN1_INTEGER_get(bc->pathlen) : -1;
    BASIC_CONSTRAINTS_free(bc);
    return n;
}

static std::time_t to_time(const ASN1_TIME* t) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) throw std::runtime_error("bad time");
    // Reads the fields as UTC; mktime would shift them by the local zone.
    return timegm(&tm);
}

std::time_t not_before(const pw::x509::Certificate& cert) { return to_time(X509_get0_notBefore(cert.get())); }
std::time_t not_after(const pw::x509::Certificate& cert) { return to_time(X509_get0_notAfter(cert.get())); }

// Counts from the highest set bit, so leading zeros do not count: 0x7F has 7 bits and 0x0100 has
// 9. The sign is ignored.
int serial_bits(const pw::x509::Certificate& cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    int n = BN_num_bits(bn);
    BN_free(bn);
    return n;
}

bool serial_negative(const pw::x509::Certificate& cert) {
    // OpenSSL keeps the sign in the type and only the magnitude in the bytes.
    return ASN1_STRING_type(X509_get0_serialNumber(cert.get())) == V_ASN1_NEG_INTEGER;
}

std::string serial_hex(const pw::x509::Certificate& cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    // Upper-case digits in whole bytes, so 10 becomes "0A". The text is allocated by OpenSSL and
    // freed once copied.
    char* hex = BN_bn2hex(bn);
    std::string s = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
}

std::string signature_algorithm(const pw::x509::Certificate& cert) {
    return OBJ_nid2ln(X509_get_signature_nid(cert.get()));
}

std::string curve_name(const pw::x509::Certificate& cert) {
    EVP_PKEY* k = X509_get0_pubkey(cert.get());
    char name[80] = {};
    size_t len = 0;
    // Fails for a key without a named group, such as RSA, and the result is then empty.
    if (!k || EVP_PKEY_get_group_name(k, name, sizeof name, &len) != 1) return "";
    return name;
}

bool same_public_key(const pw::x509::Certificate& a, const pw::x509::Certificate& b) {
    // The result can also be negative, for instance for keys of different types, so only 1 counts
    // as equal.
    return EVP_PKEY_eq(X509_get0_pubkey(a.get()), X509_get0_pubkey(b.get())) == 1;
}

// Returns an empty text on success, otherwise OpenSSL's reason. The given CA is the only trusted
// certificate and no intermediates are supplied; the leaf must be fit for a TLS server. Host names
// are not compared.
std::string verify_leaf(const pw::x509::Certificate& ca, const pw::x509::Certificate& leaf, std::time_t at) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    // Validity is judged at this time instead of now, so a test can try moments before, within and
    // after the period.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), at);
    std::string err;
    if (X509_verify_cert(ctx) != 1) err = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    // The context refers to the store, so it is freed first, after the error has been read from
    // it.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return err;
}

pw::x509::Certificate load_cert(const std::string& pem) {
    auto c = pw::x509::parse_certificate_pem(pem);
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
}

}  // namespace pw::testing
