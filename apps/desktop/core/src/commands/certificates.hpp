#pragma once
// The certificate-service slot as the commands use it.
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "commands/command.hpp"

namespace pw::commands {

// Certificate writers go one at a time: one lock around a CA initialisation with its mirror,
// and one per domain name around issuing or deleting that domain's certificate with its
// mirror. Held only across blocking calls, never across an await.
std::unique_lock<std::mutex> lock_ca_init();
std::unique_lock<std::mutex> lock_domain_certificate(std::string_view domain);

// Runs f(service) holding the slot's read lock; an empty slot answers
// "Certificate service not initialized".
template <class F>
auto with_cert_service(CommandContext& ctx, F f)
    -> boost::asio::awaitable<std::invoke_result_t<F, const CertService&>> {
    auto state = ctx.cert_service();
    auto slot = co_await state->read();
    if (!slot->has_value()) co_return fail("Certificate service not initialized");
    co_return f(**slot);
}

}  // namespace pw::commands
