#include "certs/x509.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <set>

#include "testing/certs_inspect.hpp"

using namespace pw::x509;
using namespace pw::testing;

namespace {

const std::time_t kNow = 1'800'000'000;  // fixed "now" for exact validity checks

PrivateKey key() {
    auto k = generate_key();
    EXPECT_TRUE(k) << k.error().message;
    return std::move(*k);
}

Certificate ca(const PrivateKey& k, CaProfile p, std::time_t now = kNow) {
    auto c = make_ca(k, p, now);
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(X509Ca, ProfilesMatchTheStoreAndRebuiltLayouts) {
    const struct {
        CaProfile profile;
        long before, after;
    } cases[] = {
        {CaProfile::fresh, 0, 315'360'000},
        {CaProfile::rebuilt, -86'400, 315'273'600},
    };
    auto k = key();
    for (const auto& c : cases) {
        auto cert = ca(k, c.profile);
        const Entries ca_name = {{"CN", "PondWisp Local Development CA"}, {"O", "PondWisp"}};
        EXPECT_EQ(name_entries(X509_get_subject_name(cert.get())), ca_name);
        EXPECT_EQ(name_entries(X509_get_issuer_name(cert.get())), ca_name);
        EXPECT_EQ(X509_verify(cert.get(), k.get()), 1);  // self-signed
        EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
        EXPECT_EQ(extension_names(cert), (std::vector<std::string>{"basicConstraints", "keyUsage"}));
        EXPECT_TRUE(is_ca(cert));
        EXPECT_EQ(path_length(cert), -1);
        EXPECT_EQ(key_usage(cert), static_cast<unsigned long>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
        EXPECT_EQ(not_before(cert), kNow + c.before);
        EXPECT_EQ(not_after(cert), kNow + c.after);
        EXPECT_EQ(signature_algorithm(cert), "ecdsa-with-SHA256");
        EXPECT_EQ(curve_name(cert), "prime256v1");
        EXPECT_FALSE(serial_negative(cert));
        EXPECT_GE(serial_bits(cert), 64);
    }
}

TEST(X509Ca, SerialsAreRandomPerCertificate) {
    auto k = key();
    std::set<std::string> serials;
    for (int i = 0; i < 20; ++i) serials.insert(serial_hex(ca(k, CaProfile::rebuilt)));
    EXPECT_EQ(serials.size(), 20u);
}

TEST(X509Leaf, StoreAndProxyLeavesVerifyAgainstTheCaFile) {
    auto ca_key = key();
    auto ca_file = ca(ca_key, CaProfile::fresh);
    auto rebuilt = ca(ca_key, CaProfile::rebuilt, kNow + 5000);
    const struct {
        LeafNames names;
        std::vector<std::string> dns;
    } cases[] = {
        {LeafNames::with_wildcard, {"myapp.localhost", "*.myapp.localhost"}},
        {LeafNames::exact_only, {"myapp.localhost"}},
    };
    for (const auto& c : cases) {
        for (const Certificate* signer : {&ca_file, &rebuilt}) {
            auto lk = key();
            auto leaf = make_leaf("myapp.localhost", c.names, lk, *signer, ca_key, kNow + 5000);
            ASSERT_TRUE(leaf) << leaf.error().message;
            EXPECT_EQ(verify_leaf(ca_file, *leaf, kNow + 6000), "");
            EXPECT_EQ(name_entries(X509_get_subject_name(leaf->get())), (Entries{{"CN", "myapp.localhost"}}));
            EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf->get()), X509_get_subject_name(ca_file.get())), 0);
            EXPECT_EQ(dns_names(*leaf), c.dns);
            EXPECT_EQ(extension_names(*leaf),
                      (std::vector<std::string>{"keyUsage", "extendedKeyUsage", "subjectAltName"}));
            EXPECT_FALSE(is_ca(*leaf));
            EXPECT_EQ(key_usage(*leaf), static_cast<unsigned long>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
            EXPECT_EQ(extended_key_usages(*leaf), (std::vector<std::string>{"serverAuth"}));
            EXPECT_EQ(not_before(*leaf), kNow + 5000);
            EXPECT_EQ(not_after(*leaf), kNow + 5000 + 31'536'000);
            EXPECT_EQ(signature_algorithm(*leaf), "ecdsa-with-SHA256");
            EXPECT_EQ(curve_name(*leaf), "prime256v1");
            EXPECT_GE(serial_bits(*leaf), 64);
            EXPECT_EQ(X509_check_host(leaf->get(), "myapp.localhost", 0, 0, nullptr), 1);
        }
    }
}

TEST(X509Leaf, NamesAreTakenLiterallyAndLongNamesWork) {
    auto ca_key = key();
    auto ca_cert = ca(ca_key, CaProfile::fresh);
    const std::string long_name = std::string(200, 'a') + ".localhost";
    const std::vector<std::string> names = {long_name, "x,DNS:evil.com", "a.localhost\nDNS:evil.com",
                                            "IP:127.0.0.1", "Up.Case.localhost"};
    for (const auto& n : names) {
        auto lk = key();
        auto leaf = make_leaf(n, LeafNames::with_wildcard, lk, ca_cert, ca_key, kNow);
        ASSERT_TRUE(leaf) << n << ": " << leaf.error().message;
        EXPECT_EQ(dns_names(*leaf), (std::vector<std::string>{n, "*." + n}));
        EXPECT_EQ(name_entries(X509_get_subject_name(leaf->get())), (Entries{{"CN", n}}));
    }
}

TEST(X509Leaf, RefusesEmptyAndNonAsciiNames) {
    auto ca_key = key();
    auto ca_cert = ca(ca_key, CaProfile::fresh);
    for (std::string n : {std::string(""), std::string("caf\xc3\xa9.localhost"), std::string("\xff")}) {
        auto lk = key();
        auto leaf = make_leaf(n, LeafNames::with_wildcard, lk, ca_cert, ca_key, kNow);
        EXPECT_FALSE(leaf) << n;
    }
}

TEST(X509Pem, KeysArePkcs8AndRoundTrip) {
    auto k = key();
    auto pem = private_key_pem(k);
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *pem;
    auto back = parse_private_key_pem(*pem);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(EVP_PKEY_eq(k.get(), back->get()), 1);

    auto cert = ca(k, CaProfile::fresh);
    auto cert_text = certificate_pem(cert);
    ASSERT_TRUE(cert_text);
    EXPECT_TRUE(cert_text->starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_EQ(X509_cmp(load_cert(*cert_text).get(), cert.get()), 0);
    // The first key of a file that holds a certificate first.
    auto mixed = parse_private_key_pem(*cert_text + *pem);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(EVP_PKEY_eq(k.get(), mixed->get()), 1);
}

TEST(X509Pem, BadKeysFailWithoutPrompting) {
    auto k = key();
    BIO* bio = BIO_new(BIO_s_mem());
    const char pass[] = "secret";
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, k.get(), EVP_aes_256_cbc(), pass, 6, nullptr, nullptr), 1);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string encrypted(data, static_cast<std::size_t>(n));
    BIO_free(bio);

    for (const std::string& text : {encrypted, std::string("not a key"), std::string(""),
                                    std::string("-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n")}) {
        auto r = parse_private_key_pem(text);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().message.empty());
    }
}

TEST(X509Pem, CertificateSectionScan) {
    auto k = key();
    auto cert_text = *certificate_pem(ca(k, CaProfile::fresh));
    auto key_text = *private_key_pem(k);
    const std::string corrupt = "-----BEGIN CERTIFICATE-----\n@@@@not base64@@@@\n-----END CERTIFICATE-----\n";
    const struct {
        std::string text;
        bool ok;
        bool found;
    } cases[] = {
        {cert_text, true, true},
        {key_text + cert_text, true, true},
        {"some words\n" + cert_text, true, true},
        {key_text, true, false},
        {"", true, false},
        {"arbitrary text\n", true, false},
        {corrupt + cert_text, false, false},
        {cert_text + corrupt, true, true},  // the scan stops at the first certificate
    };
    for (const auto& c : cases) {
        auto r = has_certificate_section(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (r) EXPECT_EQ(*r, c.found) << c.text;
        else EXPECT_FALSE(r.error().message.empty());
    }

    auto strict = read_pem_sections(corrupt + cert_text + key_text);
    EXPECT_FALSE(strict);
    auto lenient = read_pem_sections(corrupt + cert_text + key_text, BadSection::skip);
    ASSERT_TRUE(lenient) << lenient.error().message;
    ASSERT_EQ(lenient->size(), 2u);
    EXPECT_EQ((*lenient)[0].name, "CERTIFICATE");
    EXPECT_EQ((*lenient)[1].name, "PRIVATE KEY");
}

TEST(X509Issue, OnTheFlyLeafFromTheCaKeyVerifiesAgainstTheStoredCa) {
    auto ca_key = key();
    auto ca_file = ca(ca_key, CaProfile::fresh);
    auto ca_key_text = *private_key_pem(ca_key);
    auto ca_text = *certificate_pem(ca_file);

    auto fly = issue_leaf_with_rebuilt_ca("typo.localhost", ca_key_text, kNow);
    ASSERT_TRUE(fly) << fly.error().message;
    auto leaf = load_cert(fly->cert_pem);
    EXPECT_EQ(verify_leaf(ca_file, leaf, kNow + 10), "");
    EXPECT_EQ(dns_names(leaf), (std::vector<std::string>{"typo.localhost"}));
    EXPECT_EQ(not_before(leaf), kNow);
    EXPECT_TRUE(fly->key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
    auto leaf_key = parse_private_key_pem(fly->key_pem);
    ASSERT_TRUE(leaf_key);
    EXPECT_EQ(X509_check_private_key(leaf.get(), leaf_key->get()), 1);
    EXPECT_EQ(fly->cert_pem.find("BEGIN CERTIFICATE", 20), std::string::npos);  // the leaf alone

    auto with_ca = issue_leaf("a.localhost", ca_text, ca_key_text, kNow, LeafNames::with_wildcard);
    ASSERT_TRUE(with_ca) << with_ca.error().message;
    EXPECT_EQ(verify_leaf(ca_file, load_cert(with_ca->cert_pem), kNow + 10), "");

    EXPECT_FALSE(issue_leaf_with_rebuilt_ca("a.localhost", "garbage", kNow));
    EXPECT_FALSE(issue_leaf("a.localhost", "garbage", ca_key_text, kNow));
}
