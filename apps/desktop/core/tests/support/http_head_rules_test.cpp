/*
 * Checks the byte and name rules applied to HTTP header fields: which values count as visible
 * ASCII, and which fields a Connection header takes out besides the fixed hop-by-hop ones.
 */
#include "support/http_head_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HttpHeadRules, VisibleAsciiIsPrintableBytesAndTabs) {
    // Space (0x20) and ~ (0x7e) are the ends of the accepted range, with 0x1f and 0x7f just
    // outside it; tab passes although it lies below.
    const struct {
        std::string value;
        bool visible;
    } cases[] = {
        {"", true},
        {"text/html; charset=utf-8", true},
        {"a\tb", true},
        {" ~", true},
        {"a\rb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"\x1f", false},
        {"\x7f", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pw::is_visible_ascii(c.value), c.visible) << c.value;
}

// A Connection field's tokens name fields that stay on this hop, in any case and however long
// the list; other fields pass.
TEST(HttpHeadRules, ConnectionOptionsDropTheFieldsTheyName) {
    std::vector<std::string> values{"close, X-Secret", " Upgrade ,keep-alive,, x-trace "};
    std::string many;
    for (int i = 0; i < 40; ++i) many += "x-" + std::to_string(i) + ",";
    values.push_back(many);
    pw::ConnectionOptions options;
    for (const auto& v : values) options.add(v);
    // HTTP2-Settings is dropped although no value names it.
    for (const char* name : {"x-secret", "X-SECRET", "upgrade", "X-Trace", "HTTP2-Settings", "x-0", "x-15", "x-16", "x-39"})
        EXPECT_TRUE(options.drops(name)) << name;
    // Whole names must match: x-sec is just a prefix of x-secret, and the empty tokens between
    // commas must not make an empty name match.
    for (const char* name : {"host", "x-sec", "x-40", "accept", ""}) EXPECT_FALSE(options.drops(name)) << name;
    for (const char* name : {"Connection", "keep-alive", "TRANSFER-ENCODING"}) EXPECT_TRUE(pw::is_hop_by_hop(name)) << name;
    for (const char* name : {"upgrade", "te", "trailer", "content-length"}) EXPECT_FALSE(pw::is_hop_by_hop(name)) << name;
}

}  // namespace
