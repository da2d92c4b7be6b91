/*
 * Checks that RFC 3339 text carries a fraction of none, three, six or nine digits, whichever is
 * shortest without losing anything: 120'000'000 ns gives .120, while 1'000 ns needs .000001, and
 * the offset is written as +00:00.
 */
#include <gtest/gtest.h>

#include "support/time.hpp"

using namespace std::chrono;

TEST(Rfc3339, FractionUsesFewestExactDigits) {
    const struct {
        long long ns;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {120'000'000, "1970-01-01T00:00:00.120+00:00"},
        {123'456'000, "1970-01-01T00:00:00.123456+00:00"},
        {123'456'789, "1970-01-01T00:00:00.123456789+00:00"},
        {1'000, "1970-01-01T00:00:00.000001+00:00"},
        {1'700'000'000'000'000'001LL, "2023-11-14T22:13:20.000000001+00:00"},
    };
    for (auto& c : cases)
        EXPECT_EQ(pw::format_rfc3339(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(c.ns)))),
                  c.text);
}
