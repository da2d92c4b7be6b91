#pragma once
// Waiting in a test for something another thread or process does: poll a condition until it
// holds or a limit has passed, instead of sleeping a fixed time; and, for what must not happen,
// check a condition throughout a window.
//
//   ASSERT_TRUE(eventually([&] { return server.requests() == 2; }));
//   EXPECT_TRUE(eventually([&] { return fs::exists(marker); }, std::chrono::seconds(30)));
//   stays([&] { return !written.load(); }, std::chrono::milliseconds(50));  // ends early if not
//   EXPECT_FALSE(written.load());
#include <algorithm>
#include <chrono>
#include <thread>

namespace pw::testing {

// Long enough for a loaded machine running the sanitizer build.
inline constexpr std::chrono::seconds kEventuallyLimit{20};

// True as soon as `predicate()` is; false if it is still false once `limit` has passed (it is
// asked once more at the limit). Asks at 1 ms, then at growing intervals of at most 50 ms.
template <class Predicate>
bool eventually(Predicate&& predicate, std::chrono::steady_clock::duration limit = kEventuallyLimit) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    clock::duration step = std::chrono::milliseconds(1);
    while (!predicate()) {
        const auto now = clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<clock::duration>(step, deadline - now));
        step = std::min<clock::duration>(step * 2, std::chrono::milliseconds(50));
    }
    return true;
}

// For what must not happen: true if `predicate()` still holds when `window` has passed, false as
// soon as it does not. Asked at the same intervals as eventually().
template <class Predicate>
bool stays(Predicate&& predicate, std::chrono::steady_clock::duration window) {
    return !eventually([&] { return !predicate(); }, window);
}

}  // namespace pw::testing
