/*
 * Carries out the domain commands, keeping the database row, the in-memory map, the proxy route
 * and the certificate of a domain in step. A create or update checks the name first, then prepares
 * a certificate if HTTPS is wanted, then writes the row, and only after that touches the running
 * state, so an early failure leaves the running domain alone. Commands on an existing domain hold
 * its lock from start to end, so two changes to one id cannot interleave. Map locks are kept in
 * short blocks and released before the next long step.
 */
#include "commands/domains.hpp"

#include "commands/certificates.hpp"
#include "commands/groups.hpp"
#include "db/database_worker.hpp"
#include "db/repositories.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace pw::commands {
namespace {

spdlog::logger& log() { return logger(log_targets::kCommandsDomains); }

// Changes only what certificate_step logs: create warns about an empty slot, and toggle leaves out
// the success line.
enum class CertCaller { create, update, toggle };

// The certificate of a domain that is to have HTTPS, made or reused under the slot's read
// lock, then mirrored. An empty slot skips it (only create_domain says so).
boost::asio::awaitable<Result<void>> certificate_step(CommandContext& ctx, const std::string& name, CertCaller caller) {
    auto state = ctx.cert_service();
    // Held until the step returns, because the worker uses a raw pointer into the slot.
    auto slot = co_await state->read();
    if (!slot->has_value()) {
        if (caller == CertCaller::create) log().warn("Certificate service not initialized, HTTPS may not work");
        co_return Result<void>{};
    }
    // Checks, issues and locks by the full name, the same one delete_domain later uses to remove
    // the certificate.
    std::string full = full_domain_name(name);
    if (auto ok = check_cert_domain(full); !ok) co_return std::unexpected(ok.error());
    const CertService* service = &**slot;
    auto made = co_await certificate_worker().run(
        [](const CertService* s, const std::string& n) { return make_domain_certificate(*s, n); }, service, full);
    if (!made) {
        const char* context = made.error().step == CertStep::generate ? "Failed to generate certificate: "
                                                                       : "Failed to write certs for daemon: ";
        co_return fail(context, made.error().error);
    }
    if (caller != CertCaller::toggle) log().info("Generated certificate for HTTPS domain: {}", full);
    co_return Result<void>{};
}

// No other stored domain has a different name with the same full name (an equal name is the
// database's uniqueness to refuse). Blocking: for the database thread.
Result<void> full_name_free(const std::string& id, const std::string& name) {
    std::string full = full_domain_name(name);
    auto other = db::DomainRepository::name_with_full_name(full, id, name);
    // Two layers: the outer result fails when the query fails, and the inner optional is empty
    // when the full name is free.
    if (!other) return std::unexpected(other.error());
    if (*other)
        return fail("full domain name " + dump_json(ordered_json(full)) + " is already used by the domain " +
                    dump_json(ordered_json(**other)));
    return {};
}

// Returns a copy, so the caller can let go of the map's lock and still use the entry.
std::optional<Domain> map_entry(const DomainMap& map, const std::string& id) {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

boost::asio::awaitable<Result<std::vector<Domain>>> list_domains(CommandContext& ctx) {
    // The temporary state pointer lives to the end of the full expression, so it outlasts the
    // awaited call.
    co_return co_await ctx.state()->list_domains();
}

boost::asio::awaitable<Result<Domain>> create_domain(CommandContext& ctx, CreateDomainRequest request) {
    std::string now = now_rfc3339();
    Domain d;
    d.id = new_uuid_v4();
    d.name = std::move(request.name);
    // A request with only a name and port 3000 becomes localhost:3000 without HTTPS, enabled and
    // starting.
    d.target_host = request.target_host.value_or("localhost");
    d.target_port = request.target_port;
    d.target_https = request.target_https.value_or(false);
    d.enabled = true;
    d.status = DomainStatus::starting;
    d.created_at = now;
    d.updated_at = now;

    if (auto ok = check_new_domain_name(d.name); !ok) co_return std::unexpected(ok.error());
    // An early refusal, so that no certificate is made for a name already taken. It does not
    // replace the check made with the insert, as another command may take the name while the
    // certificate is being made.
    if (auto free = co_await db::run(full_name_free, d.id, d.name); !free)
        co_return fail("Failed to save domain: ", free.error());
    if (d.target_https)
        if (auto cert = co_await certificate_step(ctx, d.name, CertCaller::create); !cert)
            co_return std::unexpected(cert.error());
    // One job on the database's one thread: no other name is taken between check and insert.
    auto saved = co_await db::run(
        [](const Domain& row) -> Result<void> {
            if (auto free = full_name_free(row.id, row.name); !free) return std::unexpected(free.error());
            return db::DomainRepository::insert(row);
        },
        d);
    if (!saved) co_return fail("Failed to save domain: ", saved.error());
    auto state = ctx.state();
    // Taken only now because the id is new: until the row is stored, no other command has it to
    // work on.
    auto held = co_await state->lock_domain(d.id);
    co_await state->start_domain(d);
    co_return d;
}

boost::asio::awaitable<Result<Domain>> update_domain(CommandContext& ctx, std::string id, UpdateDomainRequest request) {
    auto state = ctx.state();
    // Kept to the end of the command, so the entry copied below stays a valid base for the merge
    // and the save.
    auto held = co_await state->lock_domain(id);
    std::optional<Domain> current;
    {
        auto map = co_await state->domains->read();
        current = map_entry(*map, id);
    }
    if (!current) co_return fail("Domain not found");
    const std::string old_name = current->name;
    const bool old_https = current->target_https;

    // Changes go into a copy; the map's entry stays as it was until the row has been saved.
    Domain d = *current;
    if (request.name) d.name = *request.name;
    if (request.target_host) d.target_host = *request.target_host;
    if (request.target_port) d.target_port = *request.target_port;
    if (request.target_https) d.target_https = *request.target_https;
    d.updated_at = now_rfc3339();

    // Sending the current name again is no rename: the name checks are skipped, and so is the
    // certificate step unless HTTPS changes.
    const bool renamed = d.name != old_name;
    if (renamed) {
        if (auto ok = check_new_domain_name(d.name); !ok) co_return std::unexpected(ok.error());
        if (auto free = co_await db::run(full_name_free, id, d.name); !free)
            co_return fail("Failed to update domain: ", free.error());
    }
    // True only if the request carries the flag and it differs: old false with new true needs a
    // certificate, while an absent flag or true over true does not. Switching off gives true here,
    // but d.target_https then stops the step.
    const bool https_switched = request.target_https && *request.target_https != old_https;
    if (d.target_https && (renamed || https_switched))
        if (auto cert = co_await certificate_step(ctx, d.name, CertCaller::update); !cert)
            co_return std::unexpected(cert.error());
    // The name check and the update share one database job, so no other name gets in between;
    // without a rename the check is left out.
    auto saved = co_await db::run(
        [](const Domain& row, bool check_name) -> Result<void> {
            if (check_name)
                if (auto free = full_name_free(row.id, row.name); !free) return std::unexpected(free.error());
            return db::DomainRepository::update(row);
        },
        d, renamed);
    if (!saved) co_return fail("Failed to update domain: ", saved.error());

    if (d.enabled) {
        std::string old_full = full_domain_name(old_name);
        // The route is removed under the old name, since d may already carry a new one. The remove
        // hook may be unset, and its result is ignored.
        if (const auto& routes = state->routes(); routes.remove) (void)routes.remove(old_full);
        log().info("Removed old route: {}", old_full);
        {
            // Marks the entry inactive before start_domain is awaited; the block releases the
            // write lock first.
            auto map = co_await state->domains->write();
            if (auto it = map->find(id); it != map->end()) it->second.status = DomainStatus::inactive;
        }
        co_await state->start_domain(d);
    } else {
        // A disabled domain has no route to renew, so only its map entry is replaced.
        auto map = co_await state->domains->write();
        (*map)[id] = d;
    }
    co_return d;
}

boost::asio::awaitable<Result<void>> delete_domain(CommandContext& ctx, std::string id) {
    auto state = ctx.state();
    auto held = co_await state->lock_domain(id);
    std::optional<std::string> name;
    {
        auto map = co_await state->domains->read();
        // The name is read before the deletion below, as the certificate is found by name and not
        // by id. A missing entry does not stop the command: the row is still removed, and only the
        // certificate part is skipped.
        if (auto entry = map_entry(*map, id)) name = entry->name;
    }
    if (auto removed = co_await db::run(db::DomainRepository::remove, id); !removed)
        co_return fail("Failed to delete domain from database: ", removed.error());
    if (auto deleted = co_await state->delete_domain(id); !deleted)
        co_return fail("Failed to delete domain: ", deleted.error());
    if (!name) co_return Result<void>{};
    std::string full = full_domain_name(*name);
    // A name that cannot have a certificate folder has nothing to clean up, so the deletion still
    // counts as done.
    if (!check_cert_domain(full)) co_return Result<void>{};
    auto certs = ctx.cert_service();
    auto slot = co_await certs->read();
    if (slot->has_value()) {
        const CertService* service = &**slot;
        // Both results are dropped: the domain is already gone, so a failed certificate cleanup
        // does not fail the command.
        co_await certificate_worker().run(
            [](const CertService* s, const std::string& n) {
                auto serial = lock_domain_certificate(n);
                (void)s->delete_cert(n);
                (void)write_certs_for_daemon(*s);
                return true;
            },
            service, full);
        log().info("Deleted certificate for domain: {}", full);
    }
    co_return Result<void>{};
}

boost::asio::awaitable<Result<Domain>> toggle_domain(CommandContext& ctx, std::string id, bool enabled) {
    auto state = ctx.state();
    auto held = co_await state->lock_domain(id);
    // The stored flag goes first; if that fails, the running domain is left as it was.
    if (auto stored = co_await db::run(db::DomainRepository::update_enabled, id, enabled);
        !stored)
        co_return fail("Failed to update domain in database: ", stored.error());
    std::optional<Domain> copy;
    if (enabled) {
        {
            auto map = co_await state->domains->read();
            copy = map_entry(*map, id);
        }
        if (!copy) co_return fail("Domain not found");
        if (copy->target_https)
            if (auto cert = co_await certificate_step(ctx, copy->name, CertCaller::toggle); !cert)
                co_return std::unexpected(cert.error());
        co_await state->start_domain(*copy);
        co_return *copy;
    }
    if (auto stopped = co_await state->stop_domain(id); !stopped)
        co_return fail("Failed to stop domain: ", stopped.error());
    {
        // Read again after the stop, so the answer shows the entry as stop_domain left it.
        auto map = co_await state->domains->read();
        copy = map_entry(*map, id);
    }
    if (!copy) co_return fail("Domain not found");
    co_return *copy;
}

}  // namespace

Result<void> check_new_domain_name(std::string_view name) {
    // The length is given because the literal contains a NUL: without it the view would end after
    // the first two characters, and NUL, ":" and "/" would pass.
    static constexpr std::string_view kRefused("\r\n\0:/", 5);
    // "." and ".." are refused only as whole names: "a.b" passes, "a:b" does not.
    if (!name.empty() && name != "." && name != ".." && name.find_first_of(kRefused) == std::string_view::npos)
        return {};
    return fail("Invalid domain name " + dump_json(ordered_json(std::string(name))) +
                ": a name must not be empty, \".\" or \"..\", nor contain a line break, NUL, \":\" or \"/\"");
}

// The optional fields stay empty when absent; create_domain fills in their defaults.
Result<CreateDomainRequest> JsonDecode<CreateDomainRequest>::decode(const ordered_json& v) {
    CreateDomainRequest r;
    return RecordReader(v, "CreateDomainRequest")
        .required("name", r.name)
        .optional("targetHost", r.target_host)
        .required("targetPort", r.target_port)
        .optional("targetHttps", r.target_https)
        .finish(r);
}

// An empty field means "leave as is". With none set, update_domain still renews updated_at, saves
// the row and restarts an enabled domain.
Result<UpdateDomainRequest> JsonDecode<UpdateDomainRequest>::decode(const ordered_json& v) {
    UpdateDomainRequest r;
    return RecordReader(v, "UpdateDomainRequest")
        .optional("name", r.name)
        .optional("targetHost", r.target_host)
        .optional("targetPort", r.target_port)
        .optional("targetHttps", r.target_https)
        .finish(r);
}

// Values are passed to the body by position, so the arg order must match its parameters: id before
// request in update_domain.
std::vector<Command> domain_commands() {
    return {
        task_command("list_domains", list_domains),
        task_command("create_domain", create_domain, arg<CreateDomainRequest>("request")),
        task_command("update_domain", update_domain, arg<std::string>("id"), arg<UpdateDomainRequest>("request")),
        task_command("delete_domain", delete_domain, arg<std::string>("id")),
        task_command("toggle_domain", toggle_domain, arg<std::string>("id"), arg<bool>("enabled")),
    };
}

}  // namespace pw::commands
