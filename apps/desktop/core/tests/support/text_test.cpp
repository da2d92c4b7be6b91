#include "support/text.hpp"

#include <gtest/gtest.h>

TEST(EscapeMarkup, EscapesTheFiveCharactersWithTheCallersApostrophe) {
    const std::string in = "a<b>&\"c'd\xC3\xA9";
    EXPECT_EQ(pw::escape_markup(in, "&#39;"), "a&lt;b&gt;&amp;&quot;c&#39;d\xC3\xA9");
    EXPECT_EQ(pw::escape_markup(in, "&#x27;"), "a&lt;b&gt;&amp;&quot;c&#x27;d\xC3\xA9");
    EXPECT_EQ(pw::escape_markup(in, "&apos;"), "a&lt;b&gt;&amp;&quot;c&apos;d\xC3\xA9");
    EXPECT_EQ(pw::escape_markup("", "&#39;"), "");
    EXPECT_EQ(pw::escape_markup("&amp;", "&#39;"), "&amp;amp;");
}

TEST(HttpToken, AcceptsOnlyTokenCharacters) {
    const struct {
        std::string in;
        bool token;
    } cases[] = {
        {"GET", true},
        {"X-Custom_Header.v2", true},
        {"!#$%&'*+-.^_`|~09azAZ", true},
        {"", false},
        {"has space", false},
        {"colon:", false},
        {"tab\t", false},
        {std::string("nul\0", 4), false},
        {"(paren)", false},
        {"quote\"", false},
        {"caf\xC3\xA9", false},
        {"@", false},
        {"[", false},
        {"{", false},
        {"\x7F", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pw::is_http_token(c.in), c.token) << c.in;
}
