#pragma once
// The repositories (namespace pw::db): stateless function groups, one statement per call,
// each holding the connection mutex for that one statement (no transactions).
//
// Every function fails with "Database not initialized" before a successful db::init, and
// otherwise passes the engine's or the column conversion's message through unchanged.
// Writes succeed whatever the number of rows changed; single reads give nullopt for no row;
// a list fails whole when one row cannot be read. Newest first is ORDER BY <time text> DESC,
// which is time order for the "+00:00" timestamps of pw::now_rfc3339().
//
// `delete` is a keyword, so the deleting functions are named `remove`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/domain.hpp"
#include "db/favorite_port.hpp"
#include "db/tunnel_record.hpp"
#include "db/webhook_records.hpp"
#include "support/error.hpp"

namespace pw::db {

struct DomainRepository {
    // Logs "Saved domain to database: {name}".
    static Result<void> insert(const Domain& d);
    // Newest first; logs "Loaded {n} domains from database". Status is always inactive.
    static Result<std::vector<Domain>> get_all();
    static Result<std::optional<Domain>> get(std::string_view id);
    // The name of a domain other than `except_id` whose full name is `full_name` and whose name
    // is not `except_name`; reads only that column, logs nothing.
    static Result<std::optional<std::string>> name_with_full_name(std::string_view full_name,
                                                                  std::string_view except_id,
                                                                  std::string_view except_name);
    // Sets everything but created_at; logs "Updated domain in database: {name}".
    static Result<void> update(const Domain& d);
    // Stamps updated_at with the current time.
    static Result<void> update_enabled(std::string_view id, bool enabled);
    // Logs "Deleted domain from database: {id}".
    static Result<void> remove(std::string_view id);
};

struct TunnelRepository {
    // Logs "Created tunnel: {subdomain} -> {domain_id}".
    static Result<void> create(const TunnelRecord& t);
    static Result<std::optional<TunnelRecord>> get(std::string_view id);
    static Result<std::vector<TunnelRecord>> get_by_domain(std::string_view domain_id);
    // Webhook tunnels ("webhook:<id>") included.
    static Result<std::vector<TunnelRecord>> get_all();
    static Result<void> update_enabled(std::string_view id, bool enabled);
    // Logs "Deleted tunnel: {id}".
    static Result<void> remove(std::string_view id);
};

struct WebhookRepository {
    // Logs "Created webhook: {id}".
    static Result<void> create(const WebhookRecord& w);
    static Result<std::optional<WebhookRecord>> get(std::string_view id);
    static Result<std::vector<WebhookRecord>> get_all();
    // Never changes created_at; logs "Updated webhook: {id}".
    static Result<void> update(const WebhookRecord& w);
    // Its captured requests go with it (foreign-key cascade); logs "Deleted webhook: {id}".
    static Result<void> remove(std::string_view id);
};

struct WebhookRequestRepository {
    // Fails for an unknown webhook (foreign key) and a repeated id.
    static Result<void> insert(const WebhookRequestRecord& r);
    static Result<std::vector<WebhookRequestRecord>> get_by_webhook(std::string_view webhook_id, std::uint32_t limit);
    static Result<std::optional<WebhookRequestRecord>> get(std::string_view id);
    static Result<std::uint32_t> count_by_webhook(std::string_view webhook_id);
    // Logs "Deleted {n} requests for webhook: {id}", also for 0.
    static Result<std::uint32_t> delete_by_webhook(std::string_view webhook_id);
    // Keeps the newest `keep`; logs "Cleaned up {n} old requests for webhook: {id}" when n > 0.
    static Result<std::uint32_t> cleanup_old_requests(std::string_view webhook_id, std::uint32_t keep);

    // The outcome of insert_batch for each record, in order: its insert, and its webhook's trim.
    struct BatchOutcome {
        Result<void> inserted;
        Result<std::uint32_t> trimmed;
    };
    // Inserts the records and then trims each of their webhooks to the newest `keep` (logged
    // as cleanup_old_requests does), all in one transaction: one commit for the lot. A record
    // that cannot be inserted fails alone; when the transaction itself fails, every record
    // fails with its error and nothing is stored.
    // `defer_sync`: the commit is not synced to the disk (it survives the process being
    // killed, not yet a power loss) until db::sync_write_ahead_log() has run after it.
    static std::vector<BatchOutcome> insert_batch(const std::vector<WebhookRequestRecord>& records, std::uint32_t keep,
                                                  bool defer_sync = false);
};

struct FavoritePortRepository {
    // Logs "Created favorite port: {port}"; a stored port fails with the UNIQUE error.
    static Result<void> create(const FavoritePort& f);
    // Newest first; status none.
    static Result<std::vector<FavoritePort>> get_all();
    static Result<std::optional<FavoritePort>> get_by_id(std::string_view id);
    static Result<bool> exists_by_port(std::uint16_t port);
    // None clears the name; logs "Updated favorite port: {id}".
    static Result<void> update(std::string_view id, const std::optional<std::string>& name);
    // Logs "Deleted favorite port: {id}".
    static Result<void> remove(std::string_view id);
};

}  // namespace pw::db
