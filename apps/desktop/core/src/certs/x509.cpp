/*
 * Makes, signs, encodes and checks X.509 certificates and P-256 keys with OpenSSL, for a local CA
 * and its server leaves. A certificate starts in new_v3_cert, receives names, dates and extensions
 * in make_ca or make_leaf, is signed last, and leaves as PEM text. issue_leaf and
 * issue_leaf_with_rebuilt_ca run that path from PEM input and differ in where the CA certificate
 * comes from. OpenSSL's per-thread error queue is the one shared state: functions clear it before
 * work, and take_openssl_error empties it into a message.
 */
#include "certs/x509.hpp"

#include <climits>
#include <cstring>
#include <optional>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace pw::x509 {
namespace {

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct Asn1IntFree {
    void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
struct BitStringFree {
    void operator()(ASN1_BIT_STRING* p) const { ASN1_BIT_STRING_free(p); }
};
struct BasicConstraintsFree {
    void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
};
struct EkuFree {
    // Frees the elements along with the stack. The object from OBJ_nid2obj is a built-in one, on
    // which ASN1_OBJECT_free does nothing.
    void operator()(EXTENDED_KEY_USAGE* p) const { sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
// For buffers that OpenSSL allocates and hands over; they must go back to its own allocator, not
// to free or delete.
struct OpenSslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

// Never prompts: an encrypted key fails instead of asking on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// The BIO reads the caller's memory without copying it, so the text must outlive the BIO. The size
// test matters because the length is an int, and a negative one would mean a NUL-terminated
// string.
Result<BioPtr> read_bio(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail("PEM text too large");
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return fail(take_openssl_error("out of memory"));
    return bio;
}

// The memory still belongs to the BIO, so the bytes are copied out before it is freed.
Result<std::string> drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n < 0 || (n > 0 && data == nullptr)) return fail("could not read the PEM buffer");
    return std::string(data, static_cast<std::size_t>(n));
}

Result<void> set_random_serial(X509* x) {
    // Masking the first byte turns 0x00 into 0x40 and 0xFF into 0x7F, so the encoded number is
    // always 16 bytes: no sign byte in front and no leading zeros to drop.
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(take_openssl_error("random source failed"));
    // Positive, and 127 bits long.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);
    std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!bn) return fail(take_openssl_error("serial number"));
    std::unique_ptr<ASN1_INTEGER, Asn1IntFree> serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    // The certificate takes a copy, so the local number is still freed here.
    if (!serial || X509_set_serialNumber(x, serial.get()) != 1) return fail(take_openssl_error("serial number"));
    return {};
}

// Both offsets are seconds from `now`, and a negative one lies in the past: with now at 1,000,
// offsets of -60 and 600 give a validity from 940 to 1,600.
Result<void> set_validity(X509* x, std::time_t now, long not_before_offset, long not_after_offset) {
    if (!X509_time_adj_ex(X509_getm_notBefore(x), 0, not_before_offset, &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(x), 0, not_after_offset, &now))
        return fail(take_openssl_error("could not set the validity period"));
    return {};
}

// UTF8String values with no length limit, so long names work as common names.
Result<void> add_name_entry(X509_NAME* name, int nid, std::string_view value) {
    if (value.size() > static_cast<std::size_t>(INT_MAX)) return fail("name too long");
    // A plain ASN.1 type stores the bytes as given, while the MBSTRING types would apply the size
    // limit of each field. The final -1 and 0 append the entry as a new part, so the order of
    // calls is the order in the name.
    if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
        return fail(take_openssl_error("could not set the certificate name"));
    return {};
}

// Marked critical. The default add mode refuses an extension that is already present, so this can
// be called once per certificate.
Result<void> add_key_usage(X509* x, std::initializer_list<int> bits) {
    std::unique_ptr<ASN1_BIT_STRING, BitStringFree> ku(ASN1_BIT_STRING_new());
    if (!ku) return fail(take_openssl_error("out of memory"));
    // Bit 0 is the highest bit of the first byte: bits 5 and 6 encode as 0x06, bits 0 and 2 as
    // 0xA0.
    for (int bit : bits)
        if (ASN1_BIT_STRING_set_bit(ku.get(), bit, 1) != 1) return fail(take_openssl_error("key usage"));
    if (X509_add1_ext_i2d(x, NID_key_usage, ku.get(), 1, X509V3_ADD_DEFAULT) != 1)
        return fail(take_openssl_error("could not add the key usage"));
    return {};
}

// Bit numbers of the KeyUsage BIT STRING.
constexpr int kDigitalSignature = 0;
constexpr int kKeyEncipherment = 2;
constexpr int kKeyCertSign = 5;
constexpr int kCrlSign = 6;

// Must be the last step, since the signature covers names, dates and extensions, and a later
// change would break it. X509_sign returns the signature's length, hence the test for zero or
// less.
Result<void> sign(X509* x, const PrivateKey& key) {
    if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return fail(take_openssl_error("could not sign the certificate"));
    return {};
}

// Only the public half of the key goes in. Version 3 is needed for the extensions; names, dates
// and signature are left to the caller.
Result<Certificate> new_v3_cert(const PrivateKey& public_key) {
    Certificate cert(X509_new());
    if (!cert) return fail(take_openssl_error("out of memory"));
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || X509_set_pubkey(cert.get(), public_key.get()) != 1)
        return fail(take_openssl_error("could not set the certificate key"));
    if (auto r = set_random_serial(cert.get()); !r) return std::unexpected(r.error());
    return cert;
}

// Alternative names are IA5String, which holds 7-bit characters only, so an international name
// must arrive in its "xn--" form. Only the bytes are checked, not the syntax of a host name.
// Reading them as unsigned matters: a signed char would not reach 0x80.
Result<std::string> ascii_check(std::string_view domain) {
    if (domain.empty()) return fail("Invalid domain name: empty");
    for (unsigned char c : domain)
        if (c >= 0x80 || c == 0) return fail("Invalid domain name: not an ASCII name: " + std::string(domain));
    return std::string(domain);
}

}  // namespace

std::string take_openssl_error(std::string_view fallback) {
    unsigned long last = 0;
    // The queue gives its oldest entry first, so the loop ends with the newest and leaves the
    // queue empty. With A queued before B, the message is B's; the fallback is used only when
    // nothing was queued.
    for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
    if (last == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

Result<PrivateKey> generate_key() {
    // Leftovers from earlier calls on this thread would otherwise turn up as the reason for a
    // failure here.
    ERR_clear_error();
    PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return fail(take_openssl_error("could not generate a P-256 key"));
    return key;
}

Result<PrivateKey> parse_private_key_pem(std::string_view pem) {
    ERR_clear_error();
    auto bio = read_bio(pem);
    if (!bio) return std::unexpected(bio.error());
    PrivateKey key(PEM_read_bio_PrivateKey(bio->get(), nullptr, no_passphrase, nullptr));
    if (!key) return fail(take_openssl_error("no private key found"));
    return key;
}

Result<std::string> private_key_pem(const PrivateKey& key) {
    ERR_clear_error();
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, so whoever stores the text has to restrict
    // access, as write_cert_and_key does with mode 0600.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(take_openssl_error("could not write the private key"));
    return drain(bio.get());
}

Result<std::string> certificate_pem(const Certificate& cert) {
    ERR_clear_error();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
        return fail(take_openssl_error("could not write the certificate"));
    return drain(bio.get());
}

Result<Certificate> parse_certificate_pem(std::string_view pem) {
    ERR_clear_error();
    auto bio = read_bio(pem);
    if (!bio) return std::unexpected(bio.error());
    // Only the first certificate is returned, so a text holding a chain gives its first entry.
    Certificate cert(PEM_read_bio_X509(bio->get(), nullptr, no_passphrase, nullptr));
    if (!cert) return fail(take_openssl_error("no certificate found"));
    return cert;
}

// Self-signed: subject and issuer are the same name, and the key signs its own certificate. A
// fixed name plus the same key is what lets a rebuilt CA stand in for an earlier one.
Result<Certificate> make_ca(const PrivateKey& key, CaProfile profile, std::time_t now) {
    ERR_clear_error();
    auto cert = new_v3_cert(key);
    if (!cert) return cert;
    X509* x = cert->get();
    // Points into the certificate, so the entries below change it directly.
    X509_NAME* name = X509_get_subject_name(x);
    if (auto r = add_name_entry(name, NID_commonName, kCaCommonName); !r) return std::unexpected(r.error());
    if (auto r = add_name_entry(name, NID_organizationName, kCaOrganization); !r) return std::unexpected(r.error());
    // Copies the name, so it has to follow both entries or the issuer would lack some of them.
    if (X509_set_issuer_name(x, name) != 1) return fail(take_openssl_error("could not set the issuer"));

    // A fresh CA is valid from `now`; a rebuilt one starts earlier by the backdate.
    auto valid = profile == CaProfile::fresh ? set_validity(x, now, 0, kNewCaLifetime)
                                             : set_validity(x, now, -kRebuiltCaBackdate, kRebuiltCaLifetime);
    if (!valid) return std::unexpected(valid.error());

    std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> bc(BASIC_CONSTRAINTS_new());
    if (!bc) return fail(take_openssl_error("out of memory"));
    bc->ca = 0xFF;  // DER TRUE (strict parsers refuse 0x01); no pathLenConstraint
    if (X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) != 1)
        return fail(take_openssl_error("could not add the basic constraints"));
    if (auto r = add_key_usage(x, {kKeyCertSign, kCrlSign}); !r) return std::unexpected(r.error());

    if (auto r = sign(x, key); !r) return std::unexpected(r.error());
    return cert;
}

// Expects ca_key to be the key of `ca`, and does not check it. From `ca` only the subject name is
// used; the signature comes from ca_key.
Result<Certificate> make_leaf(std::string_view domain, LeafNames names, const PrivateKey& leaf_key,
                              const Certificate& ca, const PrivateKey& ca_key, std::time_t now) {
    ERR_clear_error();
    auto checked = ascii_check(domain);
    if (!checked) return std::unexpected(checked.error());

    auto cert = new_v3_cert(leaf_key);
    if (!cert) return cert;
    X509* x = cert->get();
    if (auto r = add_name_entry(X509_get_subject_name(x), NID_commonName, domain); !r)
        return std::unexpected(r.error());
    // Verifiers find the CA by this name, so it has to equal the CA's subject exactly.
    if (X509_set_issuer_name(x, X509_get_subject_name(ca.get())) != 1)
        return fail(take_openssl_error("could not set the issuer"));
    if (auto r = set_validity(x, now, 0, kLeafLifetime); !r) return std::unexpected(r.error());

    if (auto r = add_key_usage(x, {kDigitalSignature, kKeyEncipherment}); !r) return std::unexpected(r.error());

    std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(sk_ASN1_OBJECT_new_null());
    if (!eku) return fail(take_openssl_error("out of memory"));
    ASN1_OBJECT* server_auth = OBJ_nid2obj(NID_server_auth);
    if (!server_auth || sk_ASN1_OBJECT_push(eku.get(), server_auth) <= 0)
        return fail(take_openssl_error("extended key usage"));
    // Not critical, unlike the key usage above.
    if (X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return fail(take_openssl_error("could not add the extended key usage"));

    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> sans(GENERAL_NAMES_new());
    if (!sans) return fail(take_openssl_error("out of memory"));
    std::vector<std::string> dns{std::string(domain)};
    // A wildcard stands for one label only: "*.a.test" covers "b.a.test" but neither "a.test" nor
    // "c.b.a.test", which is why the plain name is always listed too.
    if (names == LeafNames::with_wildcard) dns.push_back("*." + std::string(domain));
    for (const auto& d : dns) {
        if (d.size() > static_cast<std::size_t>(INT_MAX)) return fail("name too long");
        ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
        if (!ia5 || ASN1_STRING_set(ia5, d.data(), static_cast<int>(d.size())) != 1) {
            // Accepts null, so one branch serves both a failed allocation and a failed copy.
            ASN1_IA5STRING_free(ia5);
            return fail(take_openssl_error("out of memory"));
        }
        GENERAL_NAME* gn = GENERAL_NAME_new();
        if (!gn) {
            ASN1_IA5STRING_free(ia5);
            return fail(take_openssl_error("out of memory"));
        }
        // Ownership moves from here on: the name now owns the string, and a successful push hands
        // the name to the list. Until then each failure path frees just what is still loose.
        GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
        if (sk_GENERAL_NAME_push(sans.get(), gn) <= 0) {
            GENERAL_NAME_free(gn);
            return fail(take_openssl_error("out of memory"));
        }
    }
    if (X509_add1_ext_i2d(x, NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return fail(take_openssl_error("could not add the subject alternative names"));

    if (auto r = sign(x, ca_key); !r) return std::unexpected(r.error());
    return cert;
}

namespace {

// Each call makes a new key, so no two leaves share one, even for the same domain.
Result<IssuedPem> issue_with(std::string_view domain, const Certificate& ca, const PrivateKey& ca_key,
                             std::time_t now, LeafNames names) {
    auto key = generate_key();
    if (!key) return std::unexpected(key.error());
    auto leaf = make_leaf(domain, names, *key, ca, ca_key, now);
    if (!leaf) return std::unexpected(leaf.error());
    auto cert_text = certificate_pem(*leaf);
    if (!cert_text) return std::unexpected(cert_text.error());
    auto key_text = private_key_pem(*key);
    if (!key_text) return std::unexpected(key_text.error());
    return IssuedPem{std::move(*cert_text), std::move(*key_text)};
}

}  // namespace

Result<IssuedPem> issue_leaf(std::string_view domain, std::string_view ca_cert_pem, std::string_view ca_key_pem,
                             std::time_t now, LeafNames names) {
    auto ca = parse_certificate_pem(ca_cert_pem);
    if (!ca) return std::unexpected(ca.error());
    auto ca_key = parse_private_key_pem(ca_key_pem);
    if (!ca_key) return std::unexpected(ca_key.error());
    return issue_with(domain, *ca, *ca_key, now, names);
}

Result<IssuedPem> issue_leaf_with_rebuilt_ca(std::string_view domain, std::string_view ca_key_pem, std::time_t now,
                                             LeafNames names) {
    auto ca_key = parse_private_key_pem(ca_key_pem);
    if (!ca_key) return std::unexpected(ca_key.error());
    // The rebuilt certificate is not returned. It supplies just the issuer name, so the leaf
    // verifies under another CA certificate that has the same name and key.
    auto ca = make_ca(*ca_key, CaProfile::rebuilt, now);
    if (!ca) return std::unexpected(ca.error());
    return issue_with(domain, *ca, *ca_key, now, names);
}

namespace {

// One section; nullopt at the end of the text.
Result<std::optional<PemSection>> next_section(BIO* bio) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    int ok = PEM_read_bio(bio, &name, &header, &data, &len);
    // All three buffers get owners before the status is looked at, so every return below frees
    // them.
    std::unique_ptr<char, OpenSslFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpenSslFree> d(data);
    if (ok != 1) {
        unsigned long e = ERR_peek_last_error();
        // A missing start line is how the reader signals the end of the text, so it is not an
        // error. Text without any PEM section therefore counts as empty.
        if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return std::optional<PemSection>{};
        }
        return fail(take_openssl_error("PEM section could not be read"));
    }
    PemSection s;
    s.name = name ? name : "";
    // Binary data that may contain NUL bytes, so the length is passed explicitly.
    if (data && len > 0) s.der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    return std::optional<PemSection>(std::move(s));
}

}  // namespace

// Keeps the order of the text. With BadSection::skip a broken section between two good ones is
// left out; otherwise the first broken one fails the whole read.
Result<std::vector<PemSection>> read_pem_sections(std::string_view text, BadSection bad) {
    auto bio = read_bio(text);
    if (!bio) return std::unexpected(bio.error());
    std::vector<PemSection> out;
    for (;;) {
        // Unread bytes left, to measure progress: going from 900 to 500 allows another round,
        // while no change returns the error instead of looping forever.
        auto before = BIO_pending(bio->get());
        auto s = next_section(bio->get());
        if (!s) {
            // A failed section has been consumed; stop should the reader not have moved.
            if (bad == BadSection::skip && BIO_pending(bio->get()) < before) continue;
            return std::unexpected(s.error());
        }
        if (!*s) break;
        out.push_back(std::move(**s));
    }
    return out;
}

// Stops at the first match, so a broken section matters only when it comes earlier. The section's
// label is what counts; its content is not parsed as a certificate.
Result<bool> has_certificate_section(std::string_view text) {
    auto bio = read_bio(text);
    if (!bio) return std::unexpected(bio.error());
    for (;;) {
        auto s = next_section(bio->get());
        if (!s) return std::unexpected(s.error());
        if (!*s) return false;
        if ((*s)->name == "CERTIFICATE") return true;
    }
}

bool is_signed_and_current(X509* cert, EVP_PKEY* ca_key, std::time_t now) {
    if (!cert || !ca_key) return false;
    // Checks the signature alone, not names, dates or a chain, so the dates are compared
    // separately below.
    const bool signed_by = X509_verify(cert, ca_key) == 1;
    // A mismatch is an expected answer, and its queued error must not show up in a later message.
    ERR_clear_error();
    if (!signed_by) return false;
    const int from = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), now);
    const int until = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), now);
    // The comparison returns -2 for an unreadable time, so a plain "<= 0" would accept it. For a
    // validity from 100 to 200, now = 100 and 199 pass and 200 does not.
    return (from == -1 || from == 0) && until == 1;
}

// Null or an unreadable date gives 0, which as a time is 1970 and so reads as long expired.
std::time_t valid_until(X509* cert) {
    std::tm tm{};
    if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return 0;
    // The broken-down time is UTC; mktime would shift it by the local zone.
    return timegm(&tm);
}

// The certificate must not be null. One without readable alternative names yields false, and the
// common name is not looked at.
bool names_wildcard(X509* cert) {
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    ERR_clear_error();
    if (!names) return false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
        if (n->type != GEN_DNS) continue;
        const ASN1_IA5STRING* s = n->d.dNSName;
        // The length test guards the two reads: "*.a.test" matches, while "*" alone or an empty
        // name does not.
        if (s->length >= 2 && s->data[0] == '*' && s->data[1] == '.') return true;
    }
    return false;
}

}  // namespace pw::x509
