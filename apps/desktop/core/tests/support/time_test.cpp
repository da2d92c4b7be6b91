/*
 * Checks the RFC 3339 text made from system clock times: how wide the fraction is, how times
 * before 1970 come out, and that the current time stays in UTC under another zone. The fixed cases
 * turn nanosecond counts into time points with a small helper and compare whole strings. The live
 * case matches a pattern, then the formatter's own output.
 */
#include "support/time.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "testing/scoped_env.hpp"

using namespace std::chrono;

namespace {
// The cast truncates to the clock's tick, so cases such as 1 or -1 need a clock that counts in
// nanoseconds; on a coarser one they would become 0.
system_clock::time_point at_ns(long long ns) {
    return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns)));
}
}  // namespace

// The fraction has 0, 3, 6 or 9 digits, the shortest that loses nothing: 1'500'000 ns is 1.5 ms,
// too fine for three digits, so it gives .001500.
TEST(Rfc3339, FractionUsesFewestExactDigits) {
    const struct {
        long long ns;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {120'000'000, "1970-01-01T00:00:00.120+00:00"},
        {1'000'000, "1970-01-01T00:00:00.001+00:00"},
        {1'500'000, "1970-01-01T00:00:00.001500+00:00"},
        {123'456'000, "1970-01-01T00:00:00.123456+00:00"},
        {123'456'789, "1970-01-01T00:00:00.123456789+00:00"},
        {1'000, "1970-01-01T00:00:00.000001+00:00"},
        {1, "1970-01-01T00:00:00.000000001+00:00"},
        {999'999'999, "1970-01-01T00:00:00.999999999+00:00"},
        {86'399'000'000'000LL, "1970-01-01T23:59:59+00:00"},
        {1'700'000'000'000'000'001LL, "2023-11-14T22:13:20.000000001+00:00"},
        {951'782'400'000'000'000LL, "2000-02-29T00:00:00+00:00"},
    };
    for (auto& c : cases) EXPECT_EQ(pw::format_rfc3339(at_ns(c.ns)), c.text) << c.ns;
}

TEST(Rfc3339, BeforeTheEpochBorrowsFromTheSeconds) {
    // -1 ns lies in second -1 (23:59:59) with 999'999'999 ns left over; rounding towards zero
    // would give second 0 and a negative fraction.
    EXPECT_EQ(pw::format_rfc3339(at_ns(-1)), "1969-12-31T23:59:59.999999999+00:00");
    EXPECT_EQ(pw::format_rfc3339(at_ns(-500'000'000)), "1969-12-31T23:59:59.500+00:00");
    EXPECT_EQ(pw::format_rfc3339(at_ns(-1'000'000'000)), "1969-12-31T23:59:59+00:00");
}

TEST(Rfc3339, NowIsUtcWithNumericOffsetAndNeverZ) {
    pw::testing::ScopedEnv env;
    // This zone is hours behind UTC, so local time slipping into the text would change the hour
    // compared below. tzset makes the C library read the new value.
    env.set("TZ", "America/New_York");
    tzset();
    auto before = system_clock::now();
    auto text = pw::now_rfc3339();
    static const std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_EQ(text.find('Z'), std::string::npos);
    // Same UTC second as the clock (to the minute, against a tick at the boundary).
    auto expect = pw::format_rfc3339(before);
    EXPECT_EQ(text.substr(0, 16), expect.substr(0, 16));
}
