// Test kind: integration
#include "certs/cert_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/files.hpp"

namespace fs = std::filesystem;
using namespace pw;
using namespace pw::testing;

namespace {

// Checks write_certs_for_daemon, which copies the certificate store into a second directory, the
// mirror. The fixture starts a service on a fresh store and only names the mirror's path, so a
// test can first plant a file, a link or another user's directory there. Tests then change the
// store through the service or on disk, call copy() and compare contents, modes and owners on both
// sides. The mirror has to end up private to its owner, keep entries the store has lost, and be
// refused if it is not a real directory of the same user. The tests that change owners need root
// rights.
struct CertMirror : ::testing::Test {
    TempDir tmp{"pw-certs-test"};
    fs::path mirror = tmp.path() / "pondwisp-certs";
    std::optional<CertService> svc;
    fs::path store;

    // The umask is fixed first so that modes do not depend on the environment: a directory
    // requested with 0777 comes out as 0755, a file requested with 0666 as 0644.
    void SetUp() override {
        ::umask(022);
        CertServiceConfig cfg;
        cfg.mirror_dir = mirror;
        auto s = CertService::init(tmp.path() / "data", cfg);
        ASSERT_TRUE(s) << s.error().message;
        svc.emplace(std::move(*s));
        store = svc->certs_dir();
    }
    Result<fs::path> copy() { return write_certs_for_daemon(*svc); }
};

}  // namespace

TEST(CertMirrorDefaults, MirrorIsTheFixedTmpPath) {
    // The fixture overrides this path, so the default itself is checked only here.
    EXPECT_EQ(CertServiceConfig{}.mirror_dir, fs::path("/tmp/pondwisp-certs"));
}

TEST_F(CertMirror, FirstCopyMakesAPrivateMirror) {
    ASSERT_TRUE(svc->generate_cert("a.localhost"));
    ASSERT_TRUE(svc->generate_cert("b.localhost"));
    auto r = copy();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, mirror);
    // The closed top directory keeps other users out, even though domains below it is 0755 and the
    // certificates are 0644.
    EXPECT_EQ(file_mode(mirror), 0700u);
    // The CA files change place and name on the way, from ca/pondwisp-ca.crt to ca.crt at the top,
    // while the domains tree keeps its layout.
    EXPECT_EQ(slurp(mirror / "ca.crt"), slurp(store / "ca" / "pondwisp-ca.crt"));
    EXPECT_EQ(file_mode(mirror / "ca.crt"), 0644u);
    EXPECT_EQ(slurp(mirror / "ca.key"), slurp(store / "ca" / "pondwisp-ca.key"));
    EXPECT_EQ(file_mode(mirror / "ca.key"), 0600u);
    EXPECT_EQ(file_mode(mirror / "domains"), 0755u);
    for (std::string d : {"a.localhost", "b.localhost"}) {
        EXPECT_EQ(slurp(mirror / "domains" / d / "cert.pem"), slurp(store / "domains" / d / "cert.pem"));
        EXPECT_EQ(slurp(mirror / "domains" / d / "key.pem"), slurp(store / "domains" / d / "key.pem"));
        EXPECT_EQ(file_mode(mirror / "domains" / d / "key.pem"), 0600u);
        EXPECT_EQ(file_mode(mirror / "domains" / d / "cert.pem"), 0644u);
    }
}

// Deleting a leaf in the store does not delete its copy, and an entry the store never had survives
// as well. A copy therefore adds or overwrites but does not prune.
TEST_F(CertMirror, TheMirrorOnlyGrows) {
    ASSERT_TRUE(svc->generate_cert("gone.localhost"));
    ASSERT_TRUE(copy());
    // Read before the deletion, because afterwards the store has nothing left to compare with.
    auto kept = slurp(mirror / "domains" / "gone.localhost" / "cert.pem");
    ASSERT_TRUE(svc->delete_cert("gone.localhost"));
    spit(mirror / "domains" / "proxy-made.localhost", "x");
    ASSERT_TRUE(copy());
    EXPECT_EQ(slurp(mirror / "domains" / "gone.localhost" / "cert.pem"), kept);
    EXPECT_TRUE(fs::exists(mirror / "domains" / "proxy-made.localhost"));

    // A reissued leaf overwrites the mirrored one.
    ASSERT_TRUE(svc->generate_cert("gone.localhost"));
    ASSERT_TRUE(copy());
    EXPECT_EQ(slurp(mirror / "domains" / "gone.localhost" / "cert.pem"),
              slurp(store / "domains" / "gone.localhost" / "cert.pem"));
}

TEST_F(CertMirror, MissingStorePieces) {
    ASSERT_TRUE(copy());
    // Kept in memory because the store's key is removed next and can no longer serve for
    // comparison.
    auto old_key = slurp(mirror / "ca.key");

    // No CA key: success, the old ca.key stays. No domains: the mirror's is not made.
    fs::remove(store / "ca" / "pondwisp-ca.key");
    ASSERT_TRUE(copy());
    EXPECT_EQ(slurp(mirror / "ca.key"), old_key);
    EXPECT_FALSE(fs::exists(mirror / "domains"));

    // No CA certificate: the OS error, and the mirror stays as it was.
    fs::remove(store / "ca" / "pondwisp-ca.crt");
    // Taken just before the failing call, to show that a missing CA certificate is noticed before
    // anything in the mirror is changed.
    auto before = snapshot_tree(mirror);
    auto r = copy();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(snapshot_tree(mirror), before);
}

TEST_F(CertMirror, NestedDirectoriesAndLinkedSourcesAreCopied) {
    ASSERT_TRUE(svc->generate_cert("n.localhost"));
    auto dom = store / "domains" / "n.localhost";
    fs::create_directories(dom / "extra" / "deeper");
    spit(dom / "extra" / "deeper" / "file.txt", "deep");
    ::chmod((dom / "extra" / "deeper" / "file.txt").c_str(), 0640);
    // A link in the store is followed, so the mirror gets a real directory with the files and does
    // not depend on the store's paths.
    fs::create_directory_symlink(dom, store / "domains" / "alias.localhost");
    ASSERT_TRUE(copy());
    EXPECT_EQ(slurp(mirror / "domains" / "n.localhost" / "extra" / "deeper" / "file.txt"), "deep");
    // The source mode is carried over, and 0640 passes unchanged because it gives no write access
    // to group or others.
    EXPECT_EQ(file_mode(mirror / "domains" / "n.localhost" / "extra" / "deeper" / "file.txt"), 0640u);
    // symlink_status looks at the entry itself. Plain status would follow a link and accept one
    // here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(mirror / "domains" / "alias.localhost")));
    EXPECT_EQ(slurp(mirror / "domains" / "alias.localhost" / "cert.pem"), slurp(dom / "cert.pem"));
}

// Being the right owner is enough for an existing directory to be used, and its mode is then
// tightened from 0755 to 0700.
TEST_F(CertMirror, AnExistingMirrorIsMadePrivate) {
    fs::create_directory(mirror);
    ::chmod(mirror.c_str(), 0755);
    ASSERT_TRUE(copy());
    EXPECT_EQ(file_mode(mirror), 0700u);
}

// Each of these is refused with an error and not repaired. A link is refused even when it leads to
// a directory of the same user.
TEST_F(CertMirror, ForeignOrLinkedMirrorIsLeftAlone) {
    auto elsewhere = tmp.path() / "elsewhere";
    const struct {
        const char* label;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"plain file", [&] { spit(mirror, "not a dir"); }, "not a real directory"},
        {"link to own dir", [&] { fs::create_directory(elsewhere); fs::create_directory_symlink(elsewhere, mirror); },
         "not a real directory"},
        {"dangling link", [&] { fs::create_directory_symlink(tmp.path() / "nowhere", mirror); }, "not a real directory"},
        {"other user's dir",
         [&] {
             fs::create_directory(mirror);
             ::chmod(mirror.c_str(), 0777);
             // Giving a directory to another user needs root rights.
             ASSERT_EQ(::chown(mirror.c_str(), 65534, 65534), 0);
         },
         "owned by another user"},
    };
    for (const auto& c : cases) {
        // remove_all deletes a link and not what it points to, so the link's target needs its own
        // removal.
        fs::remove_all(mirror);
        fs::remove_all(elsewhere);
        c.make();
        // The snapshot covers the whole temporary directory, so a write through the link into the
        // other directory would show up too.
        auto before = snapshot_tree(tmp.path());
        auto r = copy();
        ASSERT_FALSE(r) << c.label;
        EXPECT_NE(r.error().message.find("certificate folder cannot be made private"), std::string::npos) << r.error().message;
        EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
        EXPECT_EQ(snapshot_tree(tmp.path()), before) << c.label;
    }
}

// Opening the linked path for writing would follow the link and overwrite the file outside. The
// entry itself has to be replaced by a regular file.
TEST_F(CertMirror, LinksInsideTheMirrorAreReplacedNotWrittenThrough) {
    ASSERT_TRUE(copy());
    auto outside = tmp.path() / "outside.txt";
    spit(outside, "untouched");
    fs::remove(mirror / "ca.crt");
    fs::create_symlink(outside, mirror / "ca.crt");
    auto r = copy();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(slurp(outside), "untouched");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mirror / "ca.crt")));
    EXPECT_EQ(slurp(mirror / "ca.crt"), slurp(store / "ca" / "pondwisp-ca.crt"));
}

// What others could plant while the mirror was open to them is removed before anything is
// copied there, and no copy is writable by group or others.
TEST_F(CertMirror, PlantedEntriesOfAnOpenMirrorAreReplaced) {
    ASSERT_TRUE(svc->generate_cert("a.localhost"));
    ::chmod((store / "domains" / "a.localhost" / "cert.pem").c_str(), 0664);
    // The mirror is made by hand before the first copy, with entries at the very paths the copy
    // will write.
    fs::create_directories(mirror / "domains" / "a.localhost");
    ::chmod(mirror.c_str(), 0777);
    spit(mirror / "domains" / "a.localhost" / "cert.pem", "planted");
    spit(mirror / "ca.key", "planted");
    for (const auto& p : {mirror / "domains", mirror / "domains" / "a.localhost",
                          mirror / "domains" / "a.localhost" / "cert.pem", mirror / "ca.key"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    auto r = copy();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(file_mode(mirror), 0700u);
    EXPECT_EQ(slurp(mirror / "ca.key"), slurp(store / "ca" / "pondwisp-ca.key"));
    EXPECT_EQ(slurp(mirror / "domains" / "a.localhost" / "cert.pem"),
              slurp(store / "domains" / "a.localhost" / "cert.pem"));
    // The source is 0664 and the write bits of group and others are dropped, which leaves 0644.
    EXPECT_EQ(file_mode(mirror / "domains" / "a.localhost" / "cert.pem"), 0644u);
    for (const auto& p : {mirror / "domains", mirror / "domains" / "a.localhost",
                          mirror / "domains" / "a.localhost" / "cert.pem", mirror / "ca.key"}) {
        // The owner shows that the entries were made anew: writing into an existing file changes
        // its contents but keeps its owner. lstat is used so that a link would be examined itself.
        struct stat st{};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, ::geteuid()) << p;
    }
}
