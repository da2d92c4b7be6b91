// Test kind: integration
// The certificate commands through the slot, against the real CA and mirror on a temporary
// data directory.
#include "commands/certificates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <openssl/x509.h>

#include "support/owned_files.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/certs_inspect.hpp"
#include "testing/commands_harness.hpp"

namespace fs = std::filesystem;
using pw::ordered_json;
using pw::testing::CommandHarness;
using pw::testing::slurp;

namespace {

// GoogleTest builds a new fixture for each test, so no test sees another's CA or slot. The harness
// opens no database here, and both helpers only compose paths without checking that the files
// exist.
struct Certificates : ::testing::Test {
    CommandHarness h{{.open_database = false}};
    fs::path ca_file() const { return h.data_dir() / "certs" / "ca" / "pondwisp-ca.crt"; }
    fs::path leaf(const std::string& domain) const { return h.data_dir() / "certs" / "domains" / domain / "cert.pem"; }
};

}  // namespace

// Nine commands share one refusal while the slot is empty. The same harness then runs init and
// shows the read commands answering, so the refusals leave nothing that blocks a later init.
TEST_F(Certificates, AnEmptySlotAnswersNotInitializedUntilInit) {
    const std::vector<std::pair<const char*, ordered_json>> calls = {
        {"get_ca_path", {}},           {"get_ca_certificate", {}},
        {"is_ca_trusted", {}},         {"trust_ca", {}},
        {"untrust_ca", {}},            {"list_certificates", {}},
        {"generate_certificate", {{"domain", "a.localhost"}}},
        {"get_or_create_certificate", {{"domain", "a.localhost"}}},
        {"delete_certificate", {{"domain", "a.localhost"}}},
    };
    for (auto& [name, args] : calls)
        EXPECT_EQ(h.call(name, args).text(), "error: Certificate service not initialized") << name;
    // A refused call must not create the store as a side effect, not even an empty folder.
    EXPECT_FALSE(fs::exists(h.data_dir() / "certs"));

    EXPECT_EQ(h.call("init_certificates").text(), "true");
    EXPECT_EQ(h.call("get_ca_path").value, ca_file().string());
    EXPECT_EQ(h.call("get_ca_certificate").value, slurp(ca_file()));  // this call made the CA
    EXPECT_EQ(h.call("is_ca_trusted").text(), "false");
    EXPECT_TRUE(fs::exists(h.mirror_dir() / "ca.crt"));
    auto list = h.call("list_certificates");
    // Stops the test here when the size is wrong, because the next check indexes element 0.
    ASSERT_EQ(list.value.size(), 1u) << list.text();
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(list.value[0].dump(), ordered_json({{"domain", "PondWisp Local Development CA"},
                                                  {"certPath", ca_file().string()},
                                                  {"keyPath", (ca_file().parent_path() / "pondwisp-ca.key").string()},
                                                  {"expiresAt", "10 years"},
                                                  {"isCa", true}})
                                         .dump());
}

// A second init reloads from the files on disk: the path and both files stay as they were, yet the
// certificate now held has different PEM text.
TEST_F(Certificates, InitAgainLoadsTheSameCaAsANewCertificate) {
    ASSERT_EQ(h.call("init_certificates").text(), "true");
    auto path = h.call("get_ca_path").value;
    auto file = slurp(ca_file());
    auto key = slurp(ca_file().parent_path() / "pondwisp-ca.key");
    ASSERT_EQ(h.call("init_certificates").text(), "true");
    EXPECT_EQ(h.call("get_ca_path").value, path);
    auto pem = h.call("get_ca_certificate").value.get<std::string>();
    EXPECT_NE(pem, file);
    // The public key is what ties the two certificates together, so a leaf signed with the CA key
    // verifies against either one.
    EXPECT_TRUE(pw::testing::same_public_key(pw::testing::load_cert(pem), pw::testing::load_cert(file)));
    EXPECT_EQ(slurp(ca_file()), file);
    EXPECT_EQ(slurp(ca_file().parent_path() / "pondwisp-ca.key"), key);
}

TEST_F(Certificates, OverlappingInitsMakeOneCa) {
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 6; ++i) {
        // The promise is shared so that it outlives this loop pass and is still there when the
        // reply arrives.
        auto p = std::make_shared<std::promise<std::string>>();
        replies.push_back(p->get_future());
        h.call_async("init_certificates", {}, [p](pw::testing::CommandReply r) { p->set_value(r.text()); });
    }
    for (auto& r : replies) EXPECT_EQ(r.get(), "true");
    // Compared by public key and not by text, because an init that finds an existing CA holds a
    // certificate whose PEM differs from the file.
    auto held = pw::testing::load_cert(h.call("get_ca_certificate").value.get<std::string>());
    EXPECT_TRUE(pw::testing::same_public_key(held, pw::testing::load_cert(slurp(ca_file()))));
    EXPECT_EQ(slurp(h.mirror_dir() / "ca.crt"), slurp(ca_file()));
}

// Init has to fail as a whole here, while the service put in the slot by the first init goes on
// answering.
TEST_F(Certificates, AFailingMirrorKeepsTheHeldService) {
    ASSERT_EQ(h.call("init_certificates").text(), "true");
    auto pem = h.call("get_ca_certificate").value;
    fs::remove_all(h.mirror_dir());
    // The directory must be gone before a plain file can take its path. The unnamed stream closes
    // at the end of this statement, so the file is complete before init runs.
    std::ofstream(h.mirror_dir()) << "not a directory";
    auto r = h.call("init_certificates");
    EXPECT_FALSE(r.ok) << r.text();
    // Equal text is strong evidence here: a successful second init changes the PEM, so the same
    // PEM means the slot was not replaced.
    EXPECT_EQ(h.call("get_ca_certificate").value, pem);
}

TEST_F(Certificates, DomainsThatNameNoSingleFolderAreRefused) {
    h.init_cert_service();
    // The snapshot is taken after init, so the CA files are already in it and any later difference
    // comes from the refused calls.
    auto before = pw::testing::snapshot_tree(h.root());
    for (std::string bad : {"", ".", "..", "a/b", "../x", "/abs"})
        for (const char* command : {"generate_certificate", "get_or_create_certificate", "delete_certificate"})
            EXPECT_EQ(h.call(command, {{"domain", bad}}).text(), "error: Invalid domain name: \"" + bad + "\"")
                << command << " " << bad;
    EXPECT_EQ(pw::testing::snapshot_tree(h.root()), before);
}

TEST_F(Certificates, GenerateAnswersTheStorePathsAndAlwaysIssuesAnew) {
    h.init_cert_service();
    auto r = h.call("generate_certificate", {{"domain", "myapp"}});
    ASSERT_TRUE(r.ok) << r.text();
    auto dir = h.data_dir() / "certs" / "domains" / "myapp";
    ordered_json paths = {{"cert_path", (dir / "cert.pem").string()}, {"key_path", (dir / "key.pem").string()}};
    EXPECT_EQ(r.text(), paths.dump());
    auto cert = pw::testing::load_cert(slurp(dir / "cert.pem"));
    // Both the order and the count of names matter: `myapp` yields the bare name first, then its
    // wildcard, and nothing else.
    EXPECT_EQ(pw::testing::dns_names(cert), (std::vector<std::string>{"myapp", "*.myapp"}));
    EXPECT_TRUE(fs::exists(h.mirror_dir() / "domains" / "myapp" / "key.pem"));
    auto key = slurp(dir / "key.pem");
    ASSERT_TRUE(h.call("generate_certificate", {{"domain", "myapp"}}).ok);
    // The key read before the second call must differ from the one on disk now, so generating
    // again replaces the key and does not reuse it.
    EXPECT_NE(slurp(dir / "key.pem"), key);
}

TEST_F(Certificates, GetOrCreateKeepsACertificateYoungerThanThreeHundredDays) {
    h.init_cert_service();
    const long day = 86'400;
    // The two ages sit on either side of the limit: 299 days keeps the certificate and exactly 300
    // days already replaces it. Each age gets its own domain, so the passes do not touch each
    // other's files.
    for (auto [age_days, kept] : {std::pair{299L, true}, std::pair{300L, false}}) {
        std::string domain = "age" + std::to_string(age_days) + ".localhost";
        ASSERT_TRUE(h.call("generate_certificate", {{"domain", domain}}).ok);
        auto cert = slurp(leaf(domain));
        auto key = slurp(leaf(domain).parent_path() / "key.pem");
        // Age is simulated through the modification time of cert.pem: 299 days is an offset of
        // -25,833,600 seconds, 300 days is -25,920,000. The certificate's own dates are left
        // alone.
        pw::testing::set_mtime_offset(leaf(domain), -age_days * day);
        auto r = h.call("get_or_create_certificate", {{"domain", domain}});
        ASSERT_TRUE(r.ok) << r.text();
        EXPECT_EQ(r.value["cert_path"], leaf(domain).string());
        // Certificate and key must share one fate. With `kept` false both comparisons have to be
        // false, so a renewal that left the old key in place would fail.
        EXPECT_EQ(slurp(leaf(domain)) == cert, kept) << age_days;
        EXPECT_EQ(slurp(leaf(domain).parent_path() / "key.pem") == key, kept) << age_days;
    }
}

TEST_F(Certificates, DeleteRemovesTheStoreFolderAndLeavesTheMirrorCopy) {
    h.init_cert_service();
    ASSERT_TRUE(h.call("generate_certificate", {{"domain", "old.localhost"}}).ok);
    EXPECT_EQ(h.call("delete_certificate", {{"domain", "old.localhost"}}).text(), "null");
    EXPECT_FALSE(fs::exists(leaf("old.localhost").parent_path()));
    EXPECT_TRUE(fs::exists(h.mirror_dir() / "domains" / "old.localhost" / "cert.pem"));
    auto list = h.call("list_certificates").value;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["isCa"], true);
    // Deleting a domain that was never issued is a success with a null answer, so callers need not
    // check for existence first.
    EXPECT_EQ(h.call("delete_certificate", {{"domain", "never.localhost"}}).text(), "null");
}

TEST_F(Certificates, TrustAnswersTheServiceText) {
    h.init_cert_service();
    pw::testing::FakePrograms fake;
    // The program's long message with "canceled" must come back as the short text "User
    // cancelled", not be passed through as it is.
    fake.add("security", "", 1, "security: SecTrustSettingsSetTrustSettings: User canceled the operation.\n");
    EXPECT_EQ(h.call("trust_ca").text(), "error: User cancelled");
}

// Sixteen names issued at once, twelve times over: every call succeeds, the mirror holds no
// writer's temporary file, and every mirrored pair is one certificate with its own key.
TEST(CertificateCommandsRace, ParallelIssuesLeaveAConsistentMirror) {
    CommandHarness h;
    h.init_cert_service();
    constexpr int kRounds = 12, kNames = 16;
    // The same sixteen names return in each round, so from the second round on an issue replaces a
    // pair that is already in place.
    for (int round = 0; round < kRounds; ++round) {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> failures;
        int answered = 0;
        for (int i = 0; i < kNames; ++i)
            h.call_async("generate_certificate", {{"domain", "n" + std::to_string(i) + ".localhost"}},
                         [&](pw::testing::CommandReply r) {
                             // The notify happens while `mu` is held, so the waiting thread cannot
                             // leave the round and destroy `cv` until that call has returned.
                             std::lock_guard lk(mu);
                             if (!r.ok) failures.push_back(r.text());
                             ++answered;
                             cv.notify_all();
                         });
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(120), [&] { return answered == kNames; })) << round;
        ASSERT_EQ(failures, std::vector<std::string>{}) << "round " << round;
    }
    int pairs = 0;
    for (auto& e : fs::recursive_directory_iterator(h.mirror_dir())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
        // Only folders directly under `domains` hold a pair; the CA files and the leaf files
        // themselves are skipped after the name check.
        if (!e.is_directory() || e.path().parent_path().filename() != "domains") continue;
        auto cert = pw::x509::parse_certificate_pem(pw::read_file(e.path() / "cert.pem").value());
        auto key = pw::x509::parse_private_key_pem(pw::read_file(e.path() / "key.pem").value());
        ASSERT_TRUE(cert && key) << e.path();
        // OpenSSL returns 1 only when the key belongs to the certificate, so a certificate from
        // one issue beside the key of another is caught.
        EXPECT_EQ(X509_check_private_key(cert->get(), key->get()), 1) << e.path();
        ++pairs;
    }
    // Twelve rounds of sixteen make 192 issues, but repeated names share a folder, so 16 pairs
    // remain.
    EXPECT_EQ(pairs, kNames);
}
