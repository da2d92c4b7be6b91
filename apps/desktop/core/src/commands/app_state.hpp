#pragma once
// The in-memory registry of local domains and starting and stopping their routes.
//
// A lifecycle change of one domain (update, toggle, delete, the start-up's start) holds that
// domain's lock from its first read to its last write, so its stored row, map entry and route
// change together and a finished delete is never undone:
//
//   auto held = co_await state->lock_domain(id);
//   ... database, map, routes ...
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/domain.hpp"
#include "support/async_lock.hpp"
#include "support/error.hpp"

namespace pw {

// How a domain's route is written and removed (the routes file in production). Blocking.
struct RouteOps {
    std::function<Result<void>(const std::string& full_name, std::uint16_t port)> add;
    std::function<Result<void>(const std::string& full_name)> remove;
};

// Through RoutesService on the routes file at `path`; a failure names the file.
RouteOps routes_file_ops(std::filesystem::path path);

using DomainMap = std::unordered_map<std::string, Domain>;

// Holds one domain's lifecycle lock until destroyed.
class DomainLock {
public:
    explicit DomainLock(std::shared_ptr<AsyncRwMutex> m) : m_(std::move(m)) {}
    DomainLock(DomainLock&&) noexcept = default;
    DomainLock& operator=(DomainLock&&) = delete;
    ~DomainLock() {
        if (m_) m_->unlock();
    }

private:
    std::shared_ptr<AsyncRwMutex> m_;
};

class AppState {
public:
    AppState();
    explicit AppState(RouteOps routes);

    // Domain id -> Domain; holds its own copies.
    std::shared_ptr<RwLock<DomainMap>> domains;

    // How routes are written and removed.
    const RouteOps& routes() const { return routes_; }

    // Waits for the lifecycle lock of domain `id`.
    boost::asio::awaitable<DomainLock> lock_domain(std::string id);

    // Writes the route, marks the record enabled and stores a copy. The record is "active"
    // when its route was written, else "error" with the reason in `error` (also logged).
    boost::asio::awaitable<void> start_domain(Domain& domain);
    // Removes the route and marks the entry disabled and "inactive"; an unknown id is no error.
    boost::asio::awaitable<Result<void>> stop_domain(std::string id);
    boost::asio::awaitable<std::vector<Domain>> list_domains();
    // stop_domain, then the entry is removed.
    boost::asio::awaitable<Result<void>> delete_domain(std::string id);

private:
    RouteOps routes_;
    std::mutex locks_mu_;
    std::unordered_map<std::string, std::weak_ptr<AsyncRwMutex>> locks_;
};

}  // namespace pw
