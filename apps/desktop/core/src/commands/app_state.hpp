#pragma once
// The in-memory registry of local domains and starting and stopping their routes.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/domain.hpp"
#include "support/async_lock.hpp"
#include "support/error.hpp"

namespace pw {

// How a domain's route is written and removed (the routes file in production).
struct RouteOps {
    std::function<Result<void>(const std::string& full_name, std::uint16_t port)> add;
    std::function<Result<void>(const std::string& full_name)> remove;
};

// Through RoutesService on the routes file at `path`.
RouteOps routes_file_ops(std::filesystem::path path);

using DomainMap = std::unordered_map<std::string, Domain>;

class AppState {
public:
    AppState();
    explicit AppState(RouteOps routes);

    // Domain id -> Domain; holds its own copies.
    std::shared_ptr<RwLock<DomainMap>> domains;

    // How routes are written and removed.
    const RouteOps& routes() const { return routes_; }

    // Writes the route, marks the record enabled and "active" and stores a copy. A failing
    // route write is only logged; never fails.
    boost::asio::awaitable<Result<void>> start_domain(Domain& domain);
    // Removes the route and marks the entry disabled and "inactive"; an unknown id is no error.
    boost::asio::awaitable<Result<void>> stop_domain(std::string id);
    boost::asio::awaitable<std::vector<Domain>> list_domains();
    // stop_domain, then the entry is removed.
    boost::asio::awaitable<Result<void>> delete_domain(std::string id);

private:
    RouteOps routes_;
};

}  // namespace pw
