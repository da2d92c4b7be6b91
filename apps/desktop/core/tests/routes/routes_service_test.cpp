/*
 * Checks the routes file, one name:port per line, from its parser up to the add, remove and clear
 * operations on it. The parser test compares text with the table it yields; most file tests share
 * a fixture with a fresh temporary folder, plant bytes there, run an operation and read the bytes
 * back. Adding keeps only the lines that parse, while removing filters the text and leaves other
 * lines as they stand. Paths that are not the user's own regular file must be refused, and adds
 * from several threads must not overwrite each other.
 */
#include "routes/routes_service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "testing/files.hpp"
#include "testing/proxy_fixture.hpp"

namespace fs = std::filesystem;
using pw::RoutesService;
using pw::testing::slurp;
using pw::testing::spit;

namespace {

// Splits at LF only, so a stray CR stays visible in the line, and sorts because the order in which
// add writes its lines is not part of what these tests fix. A final LF gives no extra empty entry,
// which is why its absence is checked separately.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l, '\n');) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(RoutesParse, LinesAndPorts) {
    // The port may carry one plus sign and leading zeros but must fit 16 bits, so 65535 passes and
    // 65536 drops the line. Names are kept as written, including blanks, letter case and the empty
    // name; a repeated name takes its last port.
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::uint16_t>> want;
    } cases[] = {
        {"a.localhost:3000", {{"a.localhost", 3000}}},
        {"a:+07", {{"a", 7}}},
        {"a:0", {{"a", 0}}},
        {"a:0003000", {{"a", 3000}}},
        {"a:65535", {{"a", 65535}}},
        {"a:65536", {}},
        {"a: 3000", {}},
        {"a:3000 ", {}},
        {"a:", {}},
        {"a:++1", {}},
        {"a:-1", {}},
        {"no colon", {}},
        {":3000", {{"", 3000}}},
        {"a:1\na:2", {{"a", 2}}},
        {"a:1\r\nb:2\r\n", {{"a", 1}, {"b", 2}}},
        {"a:1\n", {{"a", 1}}},
        {"a:1\r", {}},  // a CR not followed by LF belongs to the port
        {"x:y:3000", {}},
        {"  a:1", {{"  a", 1}}},
        {"MyApp.localhost:1\nmyapp.localhost:2", {{"MyApp.localhost", 1}, {"myapp.localhost", 2}}},
        {"", {}},
        {"\n\n", {}},
    };
    for (const auto& c : cases) {
        auto table = pw::parse_routes(c.text);
        pw::RouteTable want(c.want.begin(), c.want.end());
        EXPECT_EQ(table, want) << "text: " << c.text;
    }
}

class RoutesFile : public ::testing::Test {
protected:
    // Declared before path, whose initializer reads it.
    pw::testing::TempDir dir;
    fs::path path = dir.path() / "routes";
};

TEST_F(RoutesFile, AddCreatesExactBytes) {
    ASSERT_TRUE(RoutesService::add_route("myapp", 3000, path));
    EXPECT_EQ(slurp(path), "myapp.localhost:3000");
    // 15 characters of name, a colon and 4 digits make 20, so there is no line end after the last
    // route.
    EXPECT_EQ(slurp(path).size(), 20u);
}

TEST_F(RoutesFile, AddReplacesAndDropsMalformedLines) {
    // Only three names survive: 4000 gives way to the new 3000, other.localhost is kept, and
    // dup.localhost ends with its later port 2, the CR before LF being part of the line end. The
    // blank line, the missing colon, the port x, the space before 1 and 70000 all fail to parse.
    spit(path, "myapp.localhost:4000\nother.localhost:5000\n\nnocolon\nbad.localhost:x\nsp.localhost: 1\n"
              "big.localhost:70000\ndup.localhost:1\ndup.localhost:2\r\n");
    ASSERT_TRUE(RoutesService::add_route("myapp.localhost", 3000, path));
    EXPECT_EQ(sorted_lines(slurp(path)),
              (std::vector<std::string>{"dup.localhost:2", "myapp.localhost:3000", "other.localhost:5000"}));
    EXPECT_FALSE(slurp(path).ends_with("\n"));
}

TEST_F(RoutesFile, FullNameRule) {
    // The suffix test is case-sensitive: shop.LOCALHOST does not count as ending in .localhost and
    // gets it appended, while api.localhost stays as it is. Removing applies the same rule, so the
    // name given to add also finds the route again.
    ASSERT_TRUE(RoutesService::add_route("shop.LOCALHOST", 1, path));
    ASSERT_TRUE(RoutesService::add_route("api.localhost", 2, path));
    EXPECT_EQ(sorted_lines(slurp(path)),
              (std::vector<std::string>{"api.localhost:2", "shop.LOCALHOST.localhost:1"}));
    ASSERT_TRUE(RoutesService::remove_route("shop.LOCALHOST", path));
    EXPECT_EQ(slurp(path), "api.localhost:2");
}

TEST_F(RoutesFile, AddRefusesNamesThatForgeLines) {
    // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
    // end after the a.
    for (std::string name : {std::string("x\nevil.localhost:22\ny"), std::string("a\rb"), std::string("a:22"),
                             std::string("a\0b", 3)}) {
        auto r = RoutesService::add_route(name, 3000, path);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("Invalid domain name"), std::string::npos);
    }
    // The name is rejected before anything touches the disk, so not even an empty file appears.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(RoutesFile, AddOverNonUtf8FileKeepsOnlyTheNewLine) {
    // The bytes ff and fe cannot occur in UTF-8. The whole old text is then given up, including
    // its first line, which would parse by itself.
    spit(path, "a.localhost:1\n\xff\xfe\n");
    ASSERT_TRUE(RoutesService::add_route("b", 2, path));
    EXPECT_EQ(slurp(path), "b.localhost:2");
}

TEST_F(RoutesFile, RemoveKeepsOtherLinesAsTheyStand) {
    // The match is on the name and its colon, not on a valid route, so the junk port goes too,
    // while the two longer names that merely begin alike stay. Blank and colonless lines survive,
    // but the final line end does not.
    spit(path, "myapp.localhost:3000\r\nmyapp.localhost:junk\nmyapp.localhost.example:1\nmyapp.localhostx:2\n"
              "\nnocolon\nother.localhost:9\n");
    ASSERT_TRUE(RoutesService::remove_route("myapp", path));
    EXPECT_EQ(slurp(path), "myapp.localhost.example:1\nmyapp.localhostx:2\n\nnocolon\nother.localhost:9");
}

TEST_F(RoutesFile, RemoveLastRouteLeavesEmptyFile) {
    ASSERT_TRUE(RoutesService::add_route("a", 1, path));
    ASSERT_TRUE(RoutesService::remove_route("a", path));
    // Removing the last route must leave the file in place with no bytes in it, not delete it.
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(slurp(path), "");
}

TEST_F(RoutesFile, RemoveWithoutFileCreatesNoneAndLogs) {
    pw::testing::LogCapture logs{pw::testing::kProxyLogTargets};
    // Removing an absent route counts as success, and the log line is written even though no file
    // was there to change.
    ASSERT_TRUE(RoutesService::remove_route("ghost", path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(logs.contains("Route removed: ghost.localhost"));
}

TEST_F(RoutesFile, RemoveLeavesNonUtf8FileUntouched) {
    // Unlike add, which replaces unreadable text, remove has nothing new to store and leaves the
    // bytes alone.
    spit(path, "a.localhost:1\n\xff");
    ASSERT_TRUE(RoutesService::remove_route("a", path));
    EXPECT_EQ(slurp(path), "a.localhost:1\n\xff");
}

TEST_F(RoutesFile, LogLines) {
    pw::testing::LogCapture logs{pw::testing::kProxyLogTargets};
    ASSERT_TRUE(RoutesService::add_route("myapp", 3000, path));
    EXPECT_TRUE(logs.contains("INFO Route added: myapp.localhost -> 3000") ||
                logs.contains("info Route added: myapp.localhost -> 3000"));
}

// A symbolic link, a file of another user or a FIFO at the path: nothing is written through
// it, add fails, remove and the clean-up leave it alone.
TEST_F(RoutesFile, ForeignPathsAreNeverWritten) {
    const fs::path target = dir.path() / "target";
    struct Planted {
        const char* what;
        std::function<void()> plant;
    } planted[] = {
        {"symlink",
         [&] {
             spit(target, "precious");
             fs::create_symlink(target, path);
         }},
        {"foreign",
         [&] {
             spit(path, "a.localhost:1");
             // Giving the file to another user id needs root, so this case fails without it.
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"directory", [&] { fs::create_directory(path); }},
    };
    for (auto& p : planted) {
        SCOPED_TRACE(p.what);
        // Removing a link does not touch what it points to, so the target is cleared separately.
        fs::remove_all(path);
        fs::remove_all(target);
        p.plant();
        struct stat before{};
        // lstat looks at the link itself; following it would hide a link being replaced by a
        // regular file.
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        auto added = RoutesService::add_route("x", 1, path);
        EXPECT_FALSE(added);
        // Remove reports success although it did nothing; only add turns a refused path into an
        // error.
        EXPECT_TRUE(RoutesService::remove_route("a", path));
        RoutesService::clear_routes(path);
        EXPECT_EQ(pw::read_routes_file(path).state, pw::RoutesReadState::refused);
        struct stat after{};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        // A new inode would show that the entry was swapped for another file, even one with the
        // same mode.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
        if (std::string(p.what) == "symlink") {
            EXPECT_EQ(slurp(target), "precious");
        }
        if (std::string(p.what) == "foreign") {
            EXPECT_EQ(slurp(path), "a.localhost:1");
        }
    }
}

TEST_F(RoutesFile, ClearWritesEmptyFile) {
    RoutesService::clear_routes(path);
    EXPECT_TRUE(fs::exists(path));
    ASSERT_TRUE(RoutesService::add_route("a", 1, path));
    RoutesService::clear_routes(path);
    EXPECT_EQ(slurp(path), "");
}

// Racing commands never lose a route.
TEST_F(RoutesFile, ConcurrentAddsKeepEveryRoute) {
    // Eight threads adding 25 distinct names each must leave 200 routes. Every add reads the old
    // lines and writes them back with its own, so two that overlapped without exclusion would drop
    // one of the names.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                ASSERT_TRUE(RoutesService::add_route("d" + std::to_string(t) + "-" + std::to_string(i), 1000 + i, path));
        });
    for (auto& th : threads) th.join();
    auto read = pw::read_routes_file(path);
    ASSERT_EQ(read.state, pw::RoutesReadState::ok);
    EXPECT_EQ(pw::parse_routes(read.text).size(), 200u);
}

// A write that fails reports the system's message alone, not the temporary file's name.
TEST(RoutesWriteFailure, ReportsTheSystemsMessage) {
    // The parent folder is missing, and add must neither create it nor succeed.
    pw::testing::TempDir tmp;
    const std::filesystem::path path = tmp.path() / "missing-folder" / "routes";
    auto added = pw::RoutesService::add_route("shop", 3000, path);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}
