/*
 * Checks the shape and randomness of generated ids by drawing many of them and matching patterns,
 * character sets and lengths. The last test forks and compares the draws of parent and child.
 */
#include "support/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <cstdlib>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

TEST(Ids, UuidV4IsLowerCaseHyphenatedWithVersionAndVariant) {
    static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 2000; ++i) {
        auto id = pw::new_uuid_v4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        // Index 19 is the first character of the fourth group (8+1+4+1+4+1), the one limited to 8,
        // 9, a or b.
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(Ids, SuffixIsSixCharactersCoveringTheWholeAlphabet) {
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::set<char> seen;
    // 2000 draws of six give 12000 characters, about 333 per symbol, so a symbol that never
    // appears points to the generator and not to chance.
    for (int i = 0; i < 2000; ++i) {
        auto s = pw::generate_subdomain_suffix();
        ASSERT_EQ(s.size(), 6u);
        for (char c : s) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << s;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(Ids, RandomLowerAlnumHasTheAskedLength) {
    EXPECT_EQ(pw::random_lower_alnum(0), "");
    EXPECT_EQ(pw::random_lower_alnum(1).size(), 1u);
    EXPECT_EQ(pw::random_lower_alnum(100).size(), 100u);
    EXPECT_NE(pw::random_lower_alnum(32), pw::random_lower_alnum(32));
}

TEST(Ids, WebhookIdIsWhDashAndSuffix) {
    static const std::regex form("^wh-[0-9a-z]{6}$");
    for (int i = 0; i < 200; ++i) {
        auto id = pw::new_webhook_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
    }
}

// Ids come from the system's CSPRNG, drawn afresh on each call: a process state (a seeded
// generator copied by fork, the C library's rand) would give both sides the same ids.
TEST(Ids, ForkedProcessesDrawDifferentIds) {
    std::srand(7);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    auto draw = [] { return pw::new_webhook_id() + pw::generate_subdomain_suffix() + pw::new_uuid_v4(); };
    if (pid == 0) {
        std::srand(7);
        const std::string mine = draw();
        (void)!::write(fds[1], mine.data(), mine.size());
        // _Exit skips exit handlers and stdio flushing, so the child neither runs the remaining
        // tests nor repeats the parent's buffered output.
        std::_Exit(0);
    }
    ::close(fds[1]);
    const std::string parent = draw();
    std::string child(parent.size(), '\0');
    // All 51 bytes (9 + 6 + 36) come from one small write, so a single read gets them whole.
    ASSERT_EQ(::read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The three ids are compared apart, since one differing part would hide a repeat in another.
    EXPECT_NE(child.substr(0, 9), parent.substr(0, 9));
    EXPECT_NE(child.substr(9, 6), parent.substr(9, 6));
    EXPECT_NE(child.substr(15), parent.substr(15));
}
