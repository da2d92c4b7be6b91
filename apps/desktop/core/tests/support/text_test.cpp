/*
 * Checks markup escaping, HTTP token recognition and white space handling on fixed inputs.
 * Non-ASCII characters are spelled as UTF-8 bytes.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

TEST(EscapeMarkup, EscapesTheFiveCharactersWithTheCallersApostrophe) {
    const std::string in = "a<b>&\"c'd\xC3\xA9";
    EXPECT_EQ(pw::escape_markup(in, "&#39;"), "a&lt;b&gt;&amp;&quot;c&#39;d\xC3\xA9");
    EXPECT_EQ(pw::escape_markup(in, "&#x27;"), "a&lt;b&gt;&amp;&quot;c&#x27;d\xC3\xA9");
    EXPECT_EQ(pw::escape_markup(in, "&apos;"), "a&lt;b&gt;&amp;&quot;c&apos;d\xC3\xA9");
    EXPECT_EQ(pw::escape_markup("", "&#39;"), "");
    // Existing entities get no special treatment, so escaping a text twice changes it twice.
    EXPECT_EQ(pw::escape_markup("&amp;", "&#39;"), "&amp;amp;");
}

TEST(HttpToken, AcceptsOnlyTokenCharacters) {
    // The NUL case gives its length, or the string would end before that byte. '@', '[' and '{'
    // sit right beside the letter ranges and catch bounds that are off by one.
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

TEST(Whitespace, TrimAndSplitAtUnicodeWhiteSpace) {
    // The tail is a no-break space (U+00A0) and an ideographic space (U+3000); the space inside
    // the text stays.
    EXPECT_EQ(pw::trim_whitespace(" \t\r\n node app.js \xc2\xa0\xe3\x80\x80"), "node app.js");
    EXPECT_EQ(pw::trim_whitespace("\xe2\x80\x83"), "");
    EXPECT_EQ(pw::trim_whitespace("\xc3\xa9x\xc3\xa9"), "\xc3\xa9x\xc3\xa9");
    // The bytes before "user" are U+2028, the line separator.
    EXPECT_EQ(pw::split_whitespace("  node\t 4242 \xe2\x80\xa8user  "),
              (std::vector<std::string_view>{"node", "4242", "user"}));
    EXPECT_TRUE(pw::split_whitespace(" \n ").empty());
    // U+200B (zero width space) is not white space.
    EXPECT_EQ(pw::split_whitespace("a\xe2\x80\x8b b").size(), 2u);
}
