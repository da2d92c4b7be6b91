#include "proxy/proxy_routes.hpp"

namespace pw {

namespace {

std::atomic<std::uint64_t> g_last_stamp{0};

std::uint64_t next_stamp() { return g_last_stamp.fetch_add(1, std::memory_order_relaxed) + 1; }

// The table this thread used last. Stamps are unique across every SharedRoutes, so one slot
// serves them all (a thread that alternates between two tables only copies more often).
struct SeenTable {
    std::uint64_t stamp = 0;
    SharedRoutes::Snapshot table;
};
thread_local SeenTable t_seen;

}  // namespace

SharedRoutes::SharedRoutes() : table_(std::make_shared<const RouteTable>()), stamp_(next_stamp()) {}

SharedRoutes::Snapshot SharedRoutes::snapshot() const {
    std::lock_guard lock(mu_);
    return table_;
}

std::optional<std::uint16_t> SharedRoutes::lookup(std::string_view host) const {
    SeenTable& seen = t_seen;
    if (seen.stamp != stamp_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mu_);
        seen.table = table_;
        seen.stamp = stamp_.load(std::memory_order_relaxed);
    }
    const RouteTable& t = *seen.table;
    if (auto it = t.find(host); it != t.end()) return it->second;
    return std::nullopt;
}

std::size_t SharedRoutes::replace(RouteTable table) {
    auto fresh = std::make_shared<const RouteTable>(std::move(table));
    const std::size_t n = fresh->size();
    Snapshot old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(table_, std::move(fresh));
        stamp_.store(next_stamp(), std::memory_order_release);
    }
    return n;  // `old` goes here, outside the lock
}

}  // namespace pw
