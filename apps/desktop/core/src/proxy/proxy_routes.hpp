#pragma once
// The proxy's routes table. Every request reads it and only the routes loader replaces it, so
// readers never lock: each thread keeps the last table it saw and checks it against the current
// stamp with one atomic load; the loader publishes a whole new table at once, and a request sees
// either the old table whole or the new one whole.
//
//   std::optional<std::uint16_t> port = routes.lookup("myapp.localhost");
//   routes.replace(parse_routes(text));
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "routes/routes_service.hpp"

namespace pw {

class SharedRoutes {
public:
    using Snapshot = std::shared_ptr<const RouteTable>;

    SharedRoutes();
    SharedRoutes(const SharedRoutes&) = delete;
    SharedRoutes& operator=(const SharedRoutes&) = delete;

    // The port of a host name, compared byte for byte.
    [[nodiscard]] std::optional<std::uint16_t> lookup(std::string_view host) const;
    // The current table.
    [[nodiscard]] Snapshot snapshot() const;
    // Publishes `table` as the current one; returns its number of entries.
    std::size_t replace(RouteTable table);

    // A read view of the current table: `routes.blocking_read()->find(name)`.
    class View {
    public:
        explicit View(Snapshot s) : s_(std::move(s)) {}
        const RouteTable& operator*() const { return *s_; }
        const RouteTable* operator->() const { return s_.get(); }

    private:
        Snapshot s_;
    };
    [[nodiscard]] View blocking_read() const { return View(snapshot()); }

private:
    mutable std::mutex mu_;  // held only to copy or swap `table_`, never for a lookup
    Snapshot table_;
    std::atomic<std::uint64_t> stamp_;  // unique in the process for each published table
};

using RoutesHandle = std::shared_ptr<SharedRoutes>;

}  // namespace pw
