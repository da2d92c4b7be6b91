/*
 * Keeps the shared map of domains in step with their routes: starting a domain writes its route
 * first and then stores a copy whose status tells how that went, while stopping removes the route
 * and then marks the entry. The map's own lock is held only around map access, not across the
 * blocking route calls. Starting, stopping and deleting do not take the per-domain lock
 * themselves, so a caller that needs the whole change undivided obtains it from lock_domain first
 * and keeps it until done.
 */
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
    // A refusal names the file already; a failed write gives the system's message alone.
    auto naming = [path](Result<void> r) -> Result<void> {
        // With path /tmp/r, "denied" gains the prefix "/tmp/r: ", while "cannot open /tmp/r"
        // passes through unchanged, so the path is not named twice.
        if (!r && r.error().message.find(path.string()) == std::string::npos)
            return fail(path.string() + ": ", r.error());
        return r;
    };
    // Both callables own copies of the path and the wrapper, so they stay usable after this
    // function returns.
    return {[path, naming](const std::string& name, std::uint16_t port) {
                return naming(RoutesService::add_route(name, port, path));
            },
            [path, naming](const std::string& name) { return naming(RoutesService::remove_route(name, path)); }};
}

AppState::AppState() : AppState(routes_file_ops(kRoutesPath)) {}

AppState::AppState(RouteOps routes)
    : domains(std::make_shared<RwLock<DomainMap>>()), routes_(std::move(routes)) {}

boost::asio::awaitable<DomainLock> AppState::lock_domain(std::string id) {
    std::shared_ptr<AsyncRwMutex> m;
    {
        // This thread mutex guards the table alone and is released before the co_await below,
        // since a suspended coroutine must not keep it.
        std::lock_guard lk(locks_mu_);
        auto& slot = locks_[id];
        // An empty result means a new slot or one whose last holder is gone; either way a new
        // mutex is made.
        m = slot.lock();
        if (!m) {
            m = std::make_shared<AsyncRwMutex>();
            slot = m;
        }
        // The entry just used survives the sweep because m still owns its mutex.
        if (locks_.size() > 64)
            std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    }
    co_await m->async_lock();
    // Built only after the lock is obtained, because the destructor of DomainLock unlocks.
    co_return DomainLock(std::move(m));
}

boost::asio::awaitable<void> AppState::start_domain(Domain& domain) {
    std::string full = full_domain_name(domain.name);
    auto added = routes_.add ? routes_.add(full, domain.target_port) : Result<void>(fail("no routes service"));
    domain.enabled = true;
    if (added) {
        log().info("Added route: {} -> port {}", full, domain.target_port);
        domain.status = DomainStatus::active;
        domain.error.reset();
    } else {
        // Requests to the name would find no route: the domain says so instead of "active".
        log().warn("Could not add route: {}", added.error().message);
        domain.status = DomainStatus::error;
        domain.error = "Could not add route: " + added.error().message;
    }
    {
        auto map = co_await domains->write();
        (*map)[domain.id] = domain;
    }
    log().info("Started domain: {} -> {}:{}", full, domain.target_host, domain.target_port);
}

boost::asio::awaitable<Result<void>> AppState::stop_domain(std::string id) {
    std::optional<Domain> copy;
    {
        // Copies the entry out so the map is free while the route is removed.
        auto map = co_await domains->read();
        if (auto it = map->find(id); it != map->end()) copy = it->second;
    }
    if (!copy) co_return Result<void>{};
    std::string full = full_domain_name(copy->name);
    if (routes_.remove) (void)routes_.remove(full);
    log().info("Removed route for {}", full);
    {
        auto map = co_await domains->write();
        // Looked up again, as the entry may have gone while no map lock was held.
        if (auto it = map->find(id); it != map->end()) {
            it->second.enabled = false;
            it->second.status = DomainStatus::inactive;
            it->second.error.reset();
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
