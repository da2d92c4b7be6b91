/*
 * Carries out the certificate commands on one shared slot that either holds the certificate
 * service or is empty. Initialising builds and mirrors a new service on the worker and only then
 * swaps it into the slot. The lookups and keychain commands go through with_cert_service, the
 * commands that name a domain through change_domain_certificate. Both keep the slot's read lock
 * until their blocking job ends, so a swap cannot take the service away under them. A domain's
 * mutex is taken inside the job, after the slot's lock.
 */
#include "commands/certificates.hpp"

#include <array>
#include <functional>

#include "commands/groups.hpp"

namespace pw::commands {
namespace {

// A new service on the data directory, mirrored, replaces the one in the slot.
boost::asio::awaitable<Result<bool>> init_certificates(CommandContext& ctx) {
    auto dir = ctx.app().app_data_dir();
    if (!dir) co_return fail("Failed to get app data dir: ", dir.error());
    auto made = co_await certificate_worker().run(
        [](const std::filesystem::path& data_dir, const CertServiceConfig& config) -> Result<CertService> {
            // Held over both the initialisation and its mirror, so two runs cannot mix their
            // files; released when the job returns, before the slot's write lock is awaited.
            auto serial = lock_ca_init();
            auto service = CertService::init(data_dir, config);
            if (!service) return std::unexpected(service.error());
            // A mirror that fails drops the new service, and the slot keeps what it held before.
            if (auto mirrored = write_certs_for_daemon(*service); !mirrored) return std::unexpected(mirrored.error());
            return service;
        },
        *dir, ctx.config().certs);
    if (!made) co_return std::unexpected(made.error());
    std::optional<CertService> fresh(std::move(*made));
    auto state = ctx.cert_service();
    {
        // Waits for jobs still using the old service under the read lock.
        auto slot = co_await state->write();
        *slot = std::move(fresh);
    }
    co_return true;
}

boost::asio::awaitable<Result<std::string>> get_ca_path(CommandContext& ctx) {
    // The lambda states its return type because with_cert_service derives the command's result
    // type from it.
    co_return co_await with_cert_service(ctx, [](const CertService& s) -> Result<std::string> {
        return s.ca_cert_path().string();
    });
}

boost::asio::awaitable<Result<std::string>> get_ca_certificate(CommandContext& ctx) {
    co_return co_await with_cert_service(ctx, [](const CertService& s) -> Result<std::string> { return s.ca_pem(); });
}

boost::asio::awaitable<Result<bool>> is_ca_trusted(CommandContext& ctx) {
    co_return co_await with_cert_service(ctx, [](const CertService& s) -> Result<bool> { return s.is_ca_trusted(); });
}

boost::asio::awaitable<Result<void>> trust_ca(CommandContext& ctx) {
    // Runs with the slot's read lock held, so an init_certificates that finishes meanwhile waits
    // for the keychain call before it can swap.
    co_return co_await with_cert_service(ctx, [](const CertService& s) { return s.trust_ca_in_keychain(); });
}

boost::asio::awaitable<Result<void>> untrust_ca(CommandContext& ctx) {
    co_return co_await with_cert_service(ctx, [](const CertService& s) { return s.untrust_ca_from_keychain(); });
}

boost::asio::awaitable<Result<std::vector<CertificateInfo>>> list_certificates(CommandContext& ctx) {
    co_return co_await with_cert_service(ctx, [](const CertService& s) { return s.list_certificates(); });
}

// One domain certificate changed by `change`, then the mirror refreshed, under the domain's
// lock. A domain that names no single folder is refused before the slot is read.
template <class Change>
auto change_domain_certificate(CommandContext& ctx, std::string domain, Change change)
    -> boost::asio::awaitable<std::invoke_result_t<Change, const CertService&, std::string_view>> {
    if (auto ok = check_cert_domain(domain); !ok) co_return std::unexpected(ok.error());
    auto state = ctx.cert_service();
    // This guard lives in the coroutine until the job below is done, which keeps the raw service
    // pointer handed to the worker valid.
    auto slot = co_await state->read();
    if (!slot->has_value()) co_return fail("Certificate service not initialized");
    co_return co_await certificate_worker().run(
        [](const CertService* s, const std::string& d, Change c) {
            // Locked on the worker thread, not in the coroutine: a std::mutex must be released by
            // the thread that locked it.
            auto serial = lock_domain_certificate(d);
            auto changed = c(*s, d);
            if (!changed) return changed;
            // Reached only after a successful change, which stays made even if the mirror then
            // fails. The cast gives the returns one type, as a lambda without a stated return type
            // needs.
            if (auto mirrored = write_certs_for_daemon(*s); !mirrored)
                return decltype(changed)(std::unexpected(mirrored.error()));
            return changed;
        },
        &**slot, domain, change);
}

boost::asio::awaitable<Result<CertPaths>> generate_certificate(CommandContext& ctx, std::string domain) {
    co_return co_await change_domain_certificate(
        ctx, std::move(domain), [](const CertService& s, std::string_view d) { return s.generate_cert(d); });
}

boost::asio::awaitable<Result<CertPaths>> get_or_create_certificate(CommandContext& ctx, std::string domain) {
    co_return co_await change_domain_certificate(
        ctx, std::move(domain), [](const CertService& s, std::string_view d) { return s.get_or_create_cert(d); });
}

boost::asio::awaitable<Result<void>> delete_certificate(CommandContext& ctx, std::string domain) {
    co_return co_await change_domain_certificate(
        ctx, std::move(domain), [](const CertService& s, std::string_view d) { return s.delete_cert(d); });
}

}  // namespace

BlockingPool& certificate_worker() {
    static BlockingPool* pool = new BlockingPool(4);  // never destroyed: work may run during exit
    return *pool;
}

std::expected<void, DomainCertFailure> make_domain_certificate(const CertService& service,
                                                               const std::string& full_name) {
    // The name is not checked here; certificate_step runs check_cert_domain on it before calling.
    auto serial = lock_domain_certificate(full_name);
    if (auto made = service.get_or_create_cert(full_name); !made)
        return std::unexpected(DomainCertFailure{CertStep::generate, made.error()});
    if (auto mirrored = write_certs_for_daemon(service); !mirrored)
        return std::unexpected(DomainCertFailure{CertStep::mirror, mirrored.error()});
    return {};
}

// The caller must keep the returned lock in a named variable: a discarded one unlocks at once.
std::unique_lock<std::mutex> lock_ca_init() {
    static std::mutex mu;
    return std::unique_lock(mu);
}

std::unique_lock<std::mutex> lock_domain_certificate(std::string_view domain) {
    // A fixed set of locks, one chosen per name: names that share one merely wait for each other.
    static std::array<std::mutex, 64> locks;
    // A hash of 130 picks lock 130 % 64 = 2. No thread may hold two of these at once, since two
    // names can fall on the same mutex and it would wait for itself.
    return std::unique_lock(locks[std::hash<std::string_view>{}(domain) % locks.size()]);
}

std::vector<Command> certificate_commands() {
    return {
        task_command("init_certificates", init_certificates),
        task_command("get_ca_path", get_ca_path),
        task_command("get_ca_certificate", get_ca_certificate),
        task_command("is_ca_trusted", is_ca_trusted),
        task_command("trust_ca", trust_ca),
        task_command("untrust_ca", untrust_ca),
        task_command("list_certificates", list_certificates),
        task_command("generate_certificate", generate_certificate, arg<std::string>("domain")),
        task_command("get_or_create_certificate", get_or_create_certificate, arg<std::string>("domain")),
        task_command("delete_certificate", delete_certificate, arg<std::string>("domain")),
    };
}

}  // namespace pw::commands
