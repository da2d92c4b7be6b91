/*
 * Checks file helpers that write through a temporary file renamed over the target, and others that
 * refuse paths not their own. The owned-file functions reject links, other users' files and
 * non-regular files, while write_file_atomic and FileReplacement replace a file or link found at
 * the target. FileReplacement goes from beside through append to commit, and dropping it earlier
 * removes its temporary file. Each test works in its own TempDir.
 */
#include "support/owned_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "support/ids.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using pw::testing::TempDir;

// A missing file also reads as an empty string, so comparing with "" does not prove that the file
// exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports on a link itself and not its target. The mask drops the file type and keeps the
// permission and special bits.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_ino;
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(OwnedFiles, WriteCreatesAPrivateFileAndReplacesAtomically) {
    TempDir d;
    auto p = d.path() / "pondwisp-routes";
    ASSERT_TRUE(pw::write_owned_file(p, "one\n").has_value());
    EXPECT_EQ(slurp(p), "one\n");
    EXPECT_EQ(mode_of(p), 0600u);
    auto first = inode_of(p);

    // A reader holding the old file keeps its whole content: the new one is renamed over it.
    std::ifstream old_reader(p);
    ASSERT_TRUE(pw::write_owned_file(p, "two\n").has_value());
    EXPECT_EQ(slurp(p), "two\n");
    // Old and new file exist side by side until the rename, so the number cannot be reused and a
    // change proves replacement, not rewriting in place.
    EXPECT_NE(inode_of(p), first);
    std::string old_text((std::istreambuf_iterator<char>(old_reader)), {});
    EXPECT_EQ(old_text, "one\n");
    EXPECT_EQ(entries(d.path()), 1u) << "a temporary file was left behind";

    ASSERT_TRUE(pw::write_owned_file(p, "").has_value());
    EXPECT_EQ(slurp(p), "");
    auto r = pw::read_owned_file(p);
    ASSERT_TRUE(r.has_value());
    // The outer result tells success or failure, the inner optional whether the file exists; an
    // empty file is therefore not the same as a missing one.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, "");
}

TEST(OwnedFiles, ModeIsExactWhateverTheUmask) {
    TempDir d;
    ::umask(077);
    // A umask of 077 would cut 0644 down to 0600 at creation, so the mode has to be set
    // separately. The umask belongs to the whole process and outlives the test, which leaves it at
    // 022.
    ASSERT_TRUE(pw::write_file_atomic(d.path() / "shared", "x", 0644).has_value());
    EXPECT_EQ(mode_of(d.path() / "shared"), 0644u);
    ::umask(022);
    ASSERT_TRUE(pw::write_file_atomic(d.path() / "private", "x").has_value());
    EXPECT_EQ(mode_of(d.path() / "private"), 0600u);
}

TEST(OwnedFiles, SymbolicLinkAtTheFixedPathIsRefused) {
    TempDir d;
    auto target = d.path() / "victim";
    std::ofstream(target) << "precious";
    auto link = d.path() / "pondwisp-heartbeat";
    fs::create_symlink(target, link);

    auto w = pw::write_owned_file(link, "overwritten");
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().message.find("symbolic link"), std::string::npos) << w.error().message;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(target), "precious");

    auto r = pw::read_owned_file(link);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("symbolic link"), std::string::npos) << r.error().message;

    // Removing would delete just the link and not its target, yet a link is refused here as well.
    EXPECT_FALSE(pw::remove_owned_file(link).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(pw::check_owned_file(link).has_value());

    // A dangling link is refused too (writing through it would create the target).
    auto dangling = d.path() / "dangling";
    fs::create_symlink(d.path() / "nowhere", dangling);
    EXPECT_FALSE(pw::write_owned_file(dangling, "x").has_value());
    EXPECT_FALSE(fs::exists(d.path() / "nowhere"));
    EXPECT_EQ(slurp(target), "precious");
}

TEST(OwnedFiles, ForeignFileAtTheFixedPathIsRefused) {
    TempDir d;
    auto p = d.path() / "pondwisp-routes";
    std::ofstream(p) << "theirs";
    // Giving a file away needs root, so the test stops here for an ordinary user. Root could open
    // the file regardless, so the refusals below must come from an ownership check and not from
    // the kernel.
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);

    auto w = pw::write_owned_file(p, "mine");
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().message.find("another user"), std::string::npos) << w.error().message;
    EXPECT_EQ(slurp(p), "theirs");
    EXPECT_FALSE(pw::read_owned_file(p).has_value());
    EXPECT_FALSE(pw::remove_owned_file(p).has_value());
    EXPECT_TRUE(fs::exists(p));
    EXPECT_FALSE(pw::check_owned_file(p).has_value());
}

TEST(OwnedFiles, NonRegularFilesAreRefused) {
    TempDir d;
    auto dir = d.path() / "a-dir";
    fs::create_directory(dir);
    EXPECT_FALSE(pw::write_owned_file(dir, "x").has_value());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(pw::read_owned_file(dir).has_value());
    EXPECT_FALSE(pw::remove_owned_file(dir).has_value());

    auto fifo = d.path() / "a-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to
    // be dealt with without such a wait.
    EXPECT_FALSE(pw::read_owned_file(fifo).has_value()) << "and it did not hang";
    EXPECT_FALSE(pw::write_owned_file(fifo, "x").has_value());
}

TEST(OwnedFiles, MissingFilesReadAsNothingAndRemoveAsSuccess) {
    TempDir d;
    auto p = d.path() / "missing";
    auto r = pw::read_owned_file(p);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(pw::remove_owned_file(p).has_value());
    // Nothing at the path is acceptable to the check, since a first write has to be possible.
    EXPECT_TRUE(pw::check_owned_file(p).has_value());

    std::ofstream(p) << "x";
    EXPECT_TRUE(pw::remove_owned_file(p).has_value());
    EXPECT_FALSE(fs::exists(p));

    // Parent directories are not created. read_file, unlike read_owned_file, reports a missing
    // file as an error.
    EXPECT_FALSE(pw::write_owned_file(d.path() / "no-such-dir" / "f", "x").has_value());
    EXPECT_FALSE(pw::read_file(p).has_value());
}

TEST(OwnedFiles, PrivateDirectoryIsCreatedOrTightened) {
    TempDir d;
    auto p = d.path() / "pondwisp-certs";
    ASSERT_TRUE(pw::ensure_private_dir(p).has_value());
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(mode_of(p), 0700u);

    // 0755 in all: the existing directory must lose the access of group and others.
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                           fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_TRUE(pw::ensure_private_dir(p).has_value());
    EXPECT_EQ(mode_of(p), 0700u);

    // The files inside can then be replaced without the ownership checks.
    ASSERT_TRUE(pw::write_file_atomic(p / "ca.pem", "pem").has_value());
    EXPECT_EQ(slurp(p / "ca.pem"), "pem");
}

TEST(OwnedFiles, PrivateDirectoryRefusesLinksFilesAndForeignDirectories) {
    TempDir d;
    auto real = d.path() / "real";
    fs::create_directory(real);
    // Open to all, so that tightening through the link would show as a change from 0777.
    fs::permissions(real, fs::perms::all);
    auto link = d.path() / "link";
    fs::create_directory_symlink(real, link);
    EXPECT_FALSE(pw::ensure_private_dir(link).has_value());
    EXPECT_EQ(mode_of(real), 0777u) << "the link's target was changed";

    auto file = d.path() / "file";
    std::ofstream(file) << "x";
    EXPECT_FALSE(pw::ensure_private_dir(file).has_value());

    auto foreign = d.path() / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto r = pw::ensure_private_dir(foreign);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("another user"), std::string::npos) << r.error().message;
}

TEST(FileReplacement, TheTargetChangesOnlyAtCommitAndNothingIsLeftBehind) {
    TempDir d;
    auto target = d.path() / "cert.pem";
    std::ofstream(target) << "old";
    {
        // The temporary file sits in the target's directory, which keeps the rename within one
        // file system, as atomic replacement needs.
        auto r = pw::FileReplacement::beside(target, 0640);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(r->append("new "));
        ASSERT_TRUE(r->append("content"));
        EXPECT_EQ(slurp(target), "old");
        EXPECT_EQ(r->path().parent_path(), d.path());
        // The requested 0640 is in force only once commit has run; until then the owner alone has
        // access.
        EXPECT_EQ(mode_of(r->path()), 0600u) << "private while it is written";
        EXPECT_EQ(slurp(r->path()), "new content");
        ASSERT_TRUE(r->commit());
    }
    EXPECT_EQ(slurp(target), "new content");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(entries(d.path()), 1u);

    // Dropped before commit: the private file goes, the target stays.
    {
        auto r = pw::FileReplacement::beside(target, 0600);
        ASSERT_TRUE(r && r->append("never"));
        EXPECT_EQ(entries(d.path()), 2u);
    }
    EXPECT_EQ(slurp(target), "new content");
    EXPECT_EQ(entries(d.path()), 1u);

    // A link at the target is replaced, not followed.
    auto victim = d.path() / "victim";
    std::ofstream(victim) << "precious";
    auto link = d.path() / "link";
    fs::create_symlink(victim, link);
    // write_owned_file refuses a link at the path; this function renames over it.
    ASSERT_TRUE(pw::write_file_atomic(link, "replaced"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(link), "replaced");
    EXPECT_EQ(slurp(victim), "precious");
}

TEST(FileReplacement, ErrorsCarryTheSystemsText) {
    TempDir d;
    auto missing = d.path() / "no-such-dir" / "file";
    auto r = pw::FileReplacement::beside(missing, 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
    auto w = pw::write_file_atomic(missing, "x");
    ASSERT_FALSE(w);
    // beside returns the bare system text, while write_file_atomic puts the path in front.
    EXPECT_EQ(w.error().message, missing.string() + ": No such file or directory (os error 2)");

    // Renaming over a directory fails at commit and leaves nothing behind.
    fs::create_directories(d.path() / "dir" / "inside");
    // beside succeeds because it needs just the parent directory; the existing directory gets in
    // the way at the rename.
    auto over_dir = pw::FileReplacement::beside(d.path() / "dir", 0600);
    ASSERT_TRUE(over_dir);
    auto c = over_dir->commit();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message.ends_with(" (os error 21)")) << c.error().message;
}

TEST(PrivateTempFile, EachIsNewPrivateAndNamedAsAsked) {
    TempDir d;
    auto a = pw::write_private_temp_file(d.path(), "sorvane-", ".der", "bytes");
    auto b = pw::write_private_temp_file(d.path(), "sorvane-", ".der", "");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (const auto& p : {*a, *b}) {
        EXPECT_EQ(p.parent_path(), d.path());
        EXPECT_TRUE(p.filename().string().starts_with("sorvane-")) << p;
        EXPECT_TRUE(p.filename().string().ends_with(".der")) << p;
        // Prefix and suffix take 8 + 4 characters and the random part ten, 22 in all.
        EXPECT_EQ(p.filename().string().size(), std::string("sorvane-.der").size() + 10) << p;
        EXPECT_EQ(mode_of(p), 0600u);
    }
    EXPECT_EQ(slurp(*a), "bytes");

    auto missing = pw::write_private_temp_file(d.path() / "gone", "x-", "", "bytes");
    ASSERT_FALSE(missing);
    // The path in the message is the template with its ten X still in place, as no file was ever
    // made.
    EXPECT_EQ(missing.error().message, (d.path() / "gone" / "x-XXXXXXXXXX").string() + ": No such file or directory (os error 2)");
}
