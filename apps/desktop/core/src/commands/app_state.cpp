#include "commands/app_state.hpp"

#include "routes/routes_service.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/text.hpp"

namespace pw {
namespace {

spdlog::logger& log() { return logger(log_targets::kServices); }
}  // namespace

RouteOps routes_file_ops(std::filesystem::path path) {
    return {[path](const std::string& name, std::uint16_t port) { return RoutesService::add_route(name, port, path); },
            [path](const std::string& name) { return RoutesService::remove_route(name, path); }};
}

AppState::AppState() : AppState(routes_file_ops(kRoutesPath)) {}

AppState::AppState(RouteOps routes)
    : domains(std::make_shared<RwLock<DomainMap>>()), routes_(std::move(routes)) {}

boost::asio::awaitable<Result<void>> AppState::start_domain(Domain& domain) {
    std::string full = full_domain_name(domain.name);
    auto added = routes_.add ? routes_.add(full, domain.target_port) : Result<void>(fail("no routes service"));
    if (!added) log().warn("Could not add route: {}", added.error().message);
    else log().info("Added route: {} -> port {}", full, domain.target_port);
    domain.enabled = true;
    domain.status = DomainStatus::active;
    {
        auto map = co_await domains->write();
        (*map)[domain.id] = domain;
    }
    log().info("Started domain: {} -> {}:{}", full, domain.target_host, domain.target_port);
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AppState::stop_domain(std::string id) {
    std::optional<Domain> copy;
    {
        auto map = co_await domains->read();
        if (auto it = map->find(id); it != map->end()) copy = it->second;
    }
    if (!copy) co_return Result<void>{};
    std::string full = full_domain_name(copy->name);
    if (routes_.remove) (void)routes_.remove(full);
    log().info("Removed route for {}", full);
    {
        auto map = co_await domains->write();
        if (auto it = map->find(id); it != map->end()) {
            it->second.enabled = false;
            it->second.status = DomainStatus::inactive;
        }
    }
    log().info("Stopped domain: {}", full);
    co_return Result<void>{};
}

boost::asio::awaitable<std::vector<Domain>> AppState::list_domains() {
    std::vector<Domain> out;
    auto map = co_await domains->read();
    out.reserve(map->size());
    for (auto& [id, d] : *map) out.push_back(d);
    co_return out;
}

boost::asio::awaitable<Result<void>> AppState::delete_domain(std::string id) {
    auto stopped = co_await stop_domain(id);
    if (!stopped) co_return stopped;
    {
        auto map = co_await domains->write();
        map->erase(id);
    }
    co_return Result<void>{};
}
}  // namespace pw
