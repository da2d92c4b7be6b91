#include "support/http_head_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpHeadRules, VisibleAsciiIsPrintableBytesAndTabs) {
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

}  // namespace
