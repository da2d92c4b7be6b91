/*
 * Formats system-clock times as UTC text. The time is split into whole seconds, which gmtime_r
 * turns into calendar fields, and a nanosecond remainder, which becomes the fraction.
 */
#include "support/time.hpp"

#include <ctime>
#include <fmt/format.h>

namespace pw {

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns_total / 1'000'000'000;
    long long ns = ns_total % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 can leave a negative remainder. One
    // nanosecond before the epoch becomes secs = -1 and ns = 999,999,999, printed as
    // 23:59:59.999999999 on 1969-12-31.
    if (ns < 0) {
        ns += 1'000'000'000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (ns != 0) {
        if (ns % 1'000'000 == 0)
            out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            out += fmt::format(".{:06}", ns / 1'000);
        else
            out += fmt::format(".{:09}", ns);
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace pw
