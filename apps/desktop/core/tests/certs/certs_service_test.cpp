// Test kind: integration
#include "certs/cert_service.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509v3.h>

#include "testing/files.hpp"
#include "testing/certs_inspect.hpp"
#include "support/log_targets.hpp"

namespace fs = std::filesystem;
using namespace pw;
using namespace pw::testing;

namespace {

constexpr std::string_view kTarget = pw::log_targets::kCertService;
constexpr long long kDay = 86'400;

struct CertStore : ::testing::Test {
    TempDir tmp{"pw-certs-test"};
    fs::path data = tmp.path() / "data";
    fs::path ca_crt = data / "certs" / "ca" / "pondwisp-ca.crt";
    fs::path ca_key = data / "certs" / "ca" / "pondwisp-ca.key";
    LogCapture log{kTarget};

    void SetUp() override { ::umask(022); }

    CertService init() {
        auto s = CertService::init(data);
        EXPECT_TRUE(s) << s.error().message;
        if (!s) throw std::runtime_error(s.error().message);
        return std::move(*s);
    }
    fs::path domain_dir(const std::string& d) { return data / "certs" / "domains" / d; }
};

void expect_near(std::time_t actual, std::time_t expected) {
    EXPECT_LE(std::llabs(static_cast<long long>(actual - expected)), 5) << actual << " vs " << expected;
}

void expect_no_temp_files(const fs::path& dir) {
    for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace

TEST_F(CertStore, FreshInitWritesASelfSignedCaWithAPrivateKey) {
    auto svc = init();
    std::time_t now = std::time(nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Generating new CA certificate"}));
    EXPECT_EQ(svc.certs_dir(), data / "certs");
    EXPECT_EQ(file_mode(ca_key), 0600u);
    EXPECT_EQ(file_mode(ca_crt), 0644u);
    EXPECT_EQ(svc.ca_pem(), slurp(ca_crt));
    EXPECT_TRUE(slurp(ca_key).starts_with("-----BEGIN PRIVATE KEY-----\n"));
    expect_no_temp_files(ca_crt.parent_path());

    auto cert = load_cert(slurp(ca_crt));
    auto key = x509::parse_private_key_pem(slurp(ca_key));
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key->get()), 1);
    EXPECT_EQ(X509_verify(cert.get(), key->get()), 1);
    EXPECT_EQ(name_entries(X509_get_subject_name(cert.get())),
              (std::vector<std::pair<std::string, std::string>>{{"CN", "PondWisp Local Development CA"}, {"O", "PondWisp"}}));
    EXPECT_TRUE(is_ca(cert));
    EXPECT_EQ(key_usage(cert), static_cast<unsigned long>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    expect_near(not_before(cert), now);
    expect_near(not_after(cert), now + 315'360'000);
}

TEST_F(CertStore, SecondInitRebuildsTheCaAroundTheStoredKey) {
    auto first = init();
    auto crt_before = slurp(ca_crt), key_before = slurp(ca_key);
    log.clear();
    auto svc = init();
    std::time_t now = std::time(nullptr);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Loading existing CA certificate"}));
    EXPECT_EQ(slurp(ca_crt), crt_before);
    EXPECT_EQ(slurp(ca_key), key_before);
    EXPECT_NE(svc.ca_pem(), crt_before);
    auto file_ca = load_cert(crt_before);
    auto mem_ca = load_cert(svc.ca_pem());
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(file_ca.get()), X509_get_subject_name(mem_ca.get())), 0);
    EXPECT_TRUE(same_public_key(file_ca, mem_ca));
    expect_near(not_before(mem_ca), now - kDay);
    expect_near(not_after(mem_ca), now + 315'273'600);
}

TEST_F(CertStore, InitWithAnIncompletePairMakesANewCa) {
    for (bool keep_cert : {true, false}) {
        fs::remove_all(data);
        auto old = init();
        auto crt_before = slurp(ca_crt), key_before = slurp(ca_key);
        fs::remove(keep_cert ? ca_key : ca_crt);
        log.clear();
        auto svc = init();
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Generating new CA certificate"}));
        EXPECT_NE(slurp(ca_crt), crt_before);
        EXPECT_NE(slurp(ca_key), key_before);
        EXPECT_EQ(svc.ca_pem(), slurp(ca_crt));
        EXPECT_EQ(file_mode(ca_key), 0600u);
    }
}

TEST_F(CertStore, InitLoadTable) {
    auto good_key = *x509::private_key_pem(*x509::generate_key());
    const struct {
        std::string crt, key;
        bool ok;
    } cases[] = {
        {"any text at all, not a certificate\n", good_key, true},
        {"", good_key, true},
        {"caf\xc3\xa9 \xe2\x9c\x93", good_key, true},
        {"bad \xff\xfe utf-8", good_key, false},
        {"text", "not a key", false},
        {"text", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false},
    };
    for (const auto& c : cases) {
        fs::create_directories(ca_crt.parent_path());
        spit(ca_crt, c.crt);
        spit(ca_key, c.key);
        auto before = snapshot_tree(data);
        auto svc = CertService::init(data);
        EXPECT_EQ(svc.has_value(), c.ok) << c.crt << " / " << c.key;
        if (!svc) {
            EXPECT_FALSE(svc.error().message.empty());
        }
        EXPECT_EQ(snapshot_tree(data), before);
    }
}

TEST_F(CertStore, FailedInitLeavesNoCertificateWithoutItsKey) {
    // The key path cannot be replaced: the new pair must not appear half-written.
    fs::create_directories(ca_key / "blocker");
    auto svc = CertService::init(data);
    ASSERT_FALSE(svc);
    EXPECT_NE(svc.error().message.find("os error"), std::string::npos) << svc.error().message;
    EXPECT_FALSE(fs::exists(ca_crt));
    expect_no_temp_files(ca_crt.parent_path());
    fs::remove_all(ca_key);
    // With the way clear, the next init makes the pair.
    auto again = init();
    EXPECT_TRUE(fs::exists(ca_crt));
    EXPECT_TRUE(fs::exists(ca_key));
}

TEST_F(CertStore, LeavesVerifyAgainstTheCaFileAfterEitherInit) {
    for (int round = 0; round < 2; ++round) {
        auto svc = init();  // fresh, then loaded
        log.clear();
        auto paths = svc.generate_cert("myapp.localhost");
        std::time_t now = std::time(nullptr);
        ASSERT_TRUE(paths) << paths.error().message;
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Generated certificate for domain: myapp.localhost"}));
        EXPECT_EQ(paths->cert_path, domain_dir("myapp.localhost") / "cert.pem");
        EXPECT_EQ(paths->key_path, domain_dir("myapp.localhost") / "key.pem");
        EXPECT_EQ(file_mode(paths->key_path), 0600u);
        EXPECT_EQ(file_mode(paths->cert_path), 0644u);
        expect_no_temp_files(paths->cert_path.parent_path());
        auto leaf = load_cert(slurp(paths->cert_path));
        EXPECT_EQ(verify_leaf(load_cert(slurp(ca_crt)), leaf, now + 1), "") << round;
        EXPECT_EQ(dns_names(leaf), (std::vector<std::string>{"myapp.localhost", "*.myapp.localhost"}));
        EXPECT_EQ(extended_key_usages(leaf), (std::vector<std::string>{"serverAuth"}));
        EXPECT_FALSE(is_ca(leaf));
        expect_near(not_before(leaf), now);
        expect_near(not_after(leaf), now + 31'536'000);
        auto key = x509::parse_private_key_pem(slurp(paths->key_path));
        ASSERT_TRUE(key);
        EXPECT_EQ(X509_check_private_key(leaf.get(), key->get()), 1);
        EXPECT_EQ(dump_json(paths->to_json()),
                  "{\"cert_path\":\"" + paths->cert_path.string() + "\",\"key_path\":\"" + paths->key_path.string() + "\"}");
    }
}

TEST_F(CertStore, LongAndNonAsciiDomains) {
    auto svc = init();
    const std::string long_name = std::string(200, 'x') + ".localhost";
    auto ok = svc.generate_cert(long_name);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(dns_names(load_cert(slurp(ok->cert_path)))[0], long_name);

    auto bad = svc.generate_cert("caf\xc3\xa9.localhost");
    ASSERT_FALSE(bad);
    EXPECT_FALSE(fs::exists(domain_dir("caf\xc3\xa9.localhost") / "cert.pem"));
    EXPECT_FALSE(fs::exists(domain_dir("caf\xc3\xa9.localhost") / "key.pem"));
}

TEST_F(CertStore, GetOrCreateReusesByTheAgeOfCertPem) {
    auto svc = init();
    const struct {
        const char* label;
        long long age;  // seconds before now; negative is in the future
        bool reused;
    } cases[] = {
        {"fresh", 0, true},
        {"299 days", 299 * kDay, true},
        {"one second short", 25'920'000 - 2, true},
        {"300 days", 25'920'000, false},
        {"400 days", 400 * kDay, false},
        {"future", -kDay, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(svc.generate_cert("a.localhost"));
        auto dir = domain_dir("a.localhost");
        set_mtime_offset(dir / "cert.pem", -c.age);
        auto before = snapshot_tree(dir);
        auto cert_before = slurp(dir / "cert.pem");
        log.clear();
        auto paths = svc.get_or_create_cert("a.localhost");
        ASSERT_TRUE(paths) << c.label << ": " << paths.error().message;
        EXPECT_EQ(paths->cert_path, dir / "cert.pem");
        EXPECT_EQ(paths->key_path, dir / "key.pem");
        if (c.reused) {
            EXPECT_EQ(snapshot_tree(dir), before) << c.label;
            EXPECT_TRUE(log.lines().empty()) << c.label;
        } else {
            EXPECT_NE(slurp(dir / "cert.pem"), cert_before) << c.label;
            EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Certificate for a.localhost expired, regenerating",
                                                             "INFO Generated certificate for domain: a.localhost"}))
                << c.label;
        }
    }
}

TEST_F(CertStore, GetOrCreateWithMissingOrUnusableFiles) {
    auto svc = init();
    auto dir = domain_dir("b.localhost");
    auto key_only = *x509::private_key_pem(*x509::generate_key());

    // No files: issued without the "expired" line.
    ASSERT_TRUE(svc.get_or_create_cert("b.localhost"));
    EXPECT_EQ(log.lines().back(), "INFO Generated certificate for domain: b.localhost");
    EXPECT_FALSE(log.has("INFO Certificate for b.localhost expired, regenerating"));

    // key.pem missing: the same.
    fs::remove(dir / "key.pem");
    log.clear();
    ASSERT_TRUE(svc.get_or_create_cert("b.localhost"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Generated certificate for domain: b.localhost"}));

    // A cert.pem that holds only a key section counts as unusable.
    spit(dir / "cert.pem", key_only);
    log.clear();
    ASSERT_TRUE(svc.get_or_create_cert("b.localhost"));
    EXPECT_EQ(log.lines().front(), "INFO Certificate for b.localhost expired, regenerating");
    EXPECT_TRUE(*x509::has_certificate_section(slurp(dir / "cert.pem")));

    // A young leaf of another CA (an earlier data directory, a reset) is issued again.
    auto other_key = *x509::generate_key();
    auto other_ca = *x509::make_ca(other_key, x509::CaProfile::fresh, std::time(nullptr));
    auto foreign = *x509::issue_leaf("b.localhost", *x509::certificate_pem(other_ca), *x509::private_key_pem(other_key),
                                     std::time(nullptr), x509::LeafNames::with_wildcard);
    spit(dir / "cert.pem", foreign.cert_pem);
    spit(dir / "key.pem", foreign.key_pem);
    log.clear();
    ASSERT_TRUE(svc.get_or_create_cert("b.localhost"));
    EXPECT_EQ(log.lines().front(),
              "INFO Certificate for b.localhost is not signed by the current CA or out of date, regenerating");
    EXPECT_NE(slurp(dir / "cert.pem"), foreign.cert_pem);

    // A certificate section that does not decode is the reader's error; nothing is written.
    spit(dir / "cert.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
    auto before = snapshot_tree(dir);
    log.clear();
    auto r = svc.get_or_create_cert("b.localhost");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(snapshot_tree(dir), before);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CertStore, FailedIssueLeavesNoNewCertificateBesideTheOldKey) {
    auto svc = init();
    ASSERT_TRUE(svc.generate_cert("c.localhost"));
    auto dir = domain_dir("c.localhost");
    auto old_cert = slurp(dir / "cert.pem");
    // key.pem cannot be replaced (a directory is in the way).
    fs::remove(dir / "key.pem");
    fs::create_directories(dir / "key.pem" / "x");
    auto r = svc.generate_cert("c.localhost");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("os error"), std::string::npos) << r.error().message;
    EXPECT_EQ(slurp(dir / "cert.pem"), old_cert);
    expect_no_temp_files(dir);
}

TEST_F(CertStore, DeleteCert) {
    auto svc = init();
    log.clear();
    EXPECT_TRUE(svc.delete_cert("none.localhost"));
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(svc.generate_cert("d.localhost"));
    fs::create_directories(domain_dir("d.localhost") / "nested" / "deeper");
    spit(domain_dir("d.localhost") / "nested" / "deeper" / "f", "x");
    log.clear();
    EXPECT_TRUE(svc.delete_cert("d.localhost"));
    EXPECT_FALSE(fs::exists(domain_dir("d.localhost")));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Deleted certificate for domain: d.localhost"}));
}

TEST_F(CertStore, RefusedDomainsTouchNothing) {
    auto svc = init();
    ASSERT_TRUE(svc.generate_cert("keep.localhost"));
    spit(data / "certs" / "domains" / "loose-file", "x");
    const std::vector<std::string> refused = {"", ".", "..", "a/b", "/abs", "../x", "x/", std::string("a\0b", 3)};
    auto before = snapshot_tree(tmp.path());
    log.clear();
    for (const auto& d : refused) {
        EXPECT_FALSE(svc.generate_cert(d)) << d;
        EXPECT_FALSE(svc.get_or_create_cert(d)) << d;
        EXPECT_FALSE(svc.delete_cert(d)) << d;
    }
    EXPECT_EQ(snapshot_tree(tmp.path()), before);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CertStore, ListCertificates) {
    auto svc = init();
    auto domains = data / "certs" / "domains";
    ASSERT_TRUE(svc.generate_cert("a.localhost"));
    ASSERT_TRUE(svc.generate_cert("b.localhost"));
    fs::remove(domains / "b.localhost" / "key.pem");
    spit(domains / "c.localhost", "plain file");
    fs::create_directory_symlink(domains / "a.localhost", domains / "d.localhost");

    auto list = svc.list_certificates();
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(dump_json((*list)[0].to_json()),
              "{\"domain\":\"PondWisp Local Development CA\",\"certPath\":\"" + ca_crt.string() + "\",\"keyPath\":\"" +
                  ca_key.string() + "\",\"expiresAt\":\"10 years\",\"isCa\":true}");
    EXPECT_EQ(dump_json((*list)[1].to_json()),
              "{\"domain\":\"a.localhost\",\"certPath\":\"" + (domains / "a.localhost" / "cert.pem").string() +
                  "\",\"keyPath\":\"" + (domains / "a.localhost" / "key.pem").string() +
                  "\",\"expiresAt\":\"1 year\",\"isCa\":false}");

    // The CA entry lists the key path even without the key; no store lists nothing.
    fs::remove(ca_key);
    list = svc.list_certificates();
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0].key_path, ca_key.string());
    fs::remove_all(data / "certs");
    list = svc.list_certificates();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());

    // The service keeps signing from memory and recreates what it needs.
    auto again = svc.generate_cert("e.localhost");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(fs::exists(again->cert_path));
}
