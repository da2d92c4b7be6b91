#pragma once
// The certificate-service slot as the commands use it.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "commands/command.hpp"
#include "support/blocking_pool.hpp"

namespace pw::commands {

// Certificate writers go one at a time: one lock around a CA initialisation with its mirror,
// and one per domain name around issuing or deleting that domain's certificate with its
// mirror. Held only across blocking calls, never across an await.
std::unique_lock<std::mutex> lock_ca_init();
std::unique_lock<std::mutex> lock_domain_certificate(std::string_view domain);

// Key generation, the store, the mirror and the keychain programs block: they run on these
// threads, never on the run time's.
BlockingPool& certificate_worker();

// The certificate of a domain that is to have HTTPS, for start-up and the domain commands
// alike: its pair made or reused, then the mirror brought up to date, under the name's lock.
// Blocking. The error tells which of the two failed.
enum class CertStep { generate, mirror };
struct DomainCertFailure {
    CertStep step;
    Error error;
};
std::expected<void, DomainCertFailure> make_domain_certificate(const CertService& service,
                                                               const std::string& full_name);

namespace detail {
template <class R, class F>
boost::asio::awaitable<R> with_cert_service(std::shared_ptr<CertServiceState> state, std::shared_ptr<F> f) {
    auto slot = co_await state->read();
    if (!slot->has_value()) co_return fail("Certificate service not initialized");
    const CertService* service = &**slot;
    co_return co_await certificate_worker().run([](const CertService* s, const std::shared_ptr<F>& fn) { return (*fn)(*s); }, service, f);
}
}  // namespace detail

// Runs f(service) on the certificate worker, holding the slot's read lock meanwhile; an
// empty slot answers "Certificate service not initialized". `f` owns what it uses; it is taken
// by reference and kept on the heap (see BlockingPool::run).
template <class F>
auto with_cert_service(CommandContext& ctx, F&& f)
    -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&, const CertService&>> {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn&, const CertService&>;
    return detail::with_cert_service<R>(ctx.cert_service(), std::make_shared<Fn>(std::forward<F>(f)));
}

}  // namespace pw::commands
