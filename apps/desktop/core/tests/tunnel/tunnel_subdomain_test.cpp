/*
 * Checks how a tunnel's subdomain is made from a local domain name. The stem is the cleaned-up
 * name and is the same each time, so it is compared exactly; the suffix is random, so only its
 * length, alphabet and spread are tested. The full name joins both with a hyphen.
 */
#include "tunnel/tunnel_subdomain.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/ids.hpp"

using namespace pw;

TEST(TunnelSubdomain, StemFollowsTheNamingRule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MyApp.localhost", "myapp"},
        {"api.shop.localhost", "api-shop"},
        {"my_app.localhost", "myapp"},
        {"3d.localhost", "t3d"},
        {"-x.localhost", "t-x"},
        {"", "t"},
        {".localhost", "t"},
        {"a.localhost.localhost", "a"},
        {"App.LOCALHOST", "app-localhost"},
        {"café.localhost", "café"},
        {"ÉCOLE.localhost", "école"},
        {"my app!.localhost", "myapp"},
        {std::string(80, 'q'), std::string(56, 'q')},
    };
    for (const auto& [name, stem] : cases) EXPECT_EQ(subdomain_stem(name), stem) << name;
    // Characters, not bytes: 60 two-byte letters keep 56 letters.
    std::string wide;
    // Each é takes two bytes in UTF-8, so cutting at 56 bytes would leave only 28 letters.
    for (int i = 0; i < 60; ++i) wide += "é";
    std::string want;
    for (int i = 0; i < 56; ++i) want += "é";
    EXPECT_EQ(subdomain_stem(wide), want);
}

TEST(TunnelSubdomain, SuffixIsSixCharactersFromTheAlphabet) {
    const std::string s = generate_subdomain("MyApp.localhost");
    ASSERT_EQ(s.size(), 12u);
    EXPECT_EQ(s.substr(0, 6), "myapp-");
    // 56 characters of stem, a hyphen and 6 of suffix make 63, the longest label DNS allows.
    EXPECT_EQ(generate_subdomain(std::string(80, 'a')).size(), 63u);

    // Every character appears, none outside 0-9a-z, roughly evenly.
    std::map<char, int> counts;
    // 2000 suffixes of 6 give 12000 characters; over 36 possible ones that is about 333 each. The
    // wide bounds below keep chance from failing the test.
    for (int i = 0; i < 2000; ++i)
        for (char c : generate_subdomain_suffix()) ++counts[c];
    EXPECT_EQ(counts.size(), 36u);
    for (auto [c, n] : counts) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;
        EXPECT_GT(n, 200) << c;  // expected 333
        EXPECT_LT(n, 480) << c;
    }
}
