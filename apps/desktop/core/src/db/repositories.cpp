/*
 * Stores and reads domains, tunnels, webhooks, their requests and the favourite ports. Each public
 * method runs its SQL inside with_connection, so it holds the connection mutex from prepare to the
 * last row; calling another repository method from inside such a function would deadlock, as the
 * mutex is not recursive. Simple writes go through execute, reads through query_all or query_one
 * with a map function that turns a row into a value. Errors travel back as Result, and a missing
 * row is an empty optional, not an error. insert_batch alone prepares its statements itself and
 * manages a transaction.
 */
#include "db/repositories.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "db/database.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/time.hpp"

namespace pw::db {
namespace {

// Repositories log under a target of their own, apart from the opening and migration messages.
spdlog::logger& log() {
    static auto& l = pw::logger(log_targets::kRepositories);
    return l;
}

// Prepare, bind ?1..?n, run to completion.
template <class... Args>
Result<void> execute(Connection& c, std::string_view sql, const Args&... args) {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    // The first argument goes to ?1, the second to ?2 and so on. The order of the call must follow
    // the numbers in the SQL, not the order of the fields: an update that ends in WHERE id = ?7
    // takes the id last.
    if (auto r = st->bind_all(args...); !r) return r;
    return st->run();
}

// Every row mapped by `map`; the first bad row fails the list.
template <class T, class Map, class... Args>
Result<std::vector<T>> query_all(Connection& c, std::string_view sql, Map map, const Args&... args) {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind_all(args...); !r) return std::unexpected(r.error());
    std::vector<T> out;
    for (;;) {
        auto row = st->step();
        // A step has three outcomes: an error, false when the rows are used up, and true with a
        // row to map. Rows read before an error are discarded, so a caller never gets a shortened
        // list as if it were whole.
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto v = map(*st);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
}

// The first row mapped by `map`, or none.
template <class T, class Map, class... Args>
Result<std::optional<T>> query_one(Connection& c, std::string_view sql, Map map, const Args&... args) {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind_all(args...); !r) return std::unexpected(r.error());
    // Steps once and ignores further rows, so the SQL itself must see to it that the first row is
    // the wanted one.
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // No row is a success with an empty optional; callers must tell it apart from an error.
    if (!*row) return std::optional<T>();
    auto v = map(*st);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
}

// Assigns a column read to a field; stops at the first failure.
#define PW_READ(field, expr)                                  \
    do {                                                      \
        auto pw_read_ = (expr);                               \
        if (!pw_read_) return std::unexpected(pw_read_.error()); \
        field = std::move(*pw_read_);                         \
    } while (0)

// ---- domains ----

constexpr std::string_view DOMAIN_COLUMNS =
    "SELECT id, name, target_host, target_port, target_https, enabled, created_at, updated_at FROM domains";

// The numbers are positions in DOMAIN_COLUMNS, counted from 0, whereas bound parameters count from
// 1. A column added or moved there must be changed here as well. PW_READ returns from this
// function at the first column that cannot be read.
Result<Domain> map_domain(const Statement& s) {
    Domain d;
    PW_READ(d.id, s.text(0));
    PW_READ(d.name, s.text(1));
    PW_READ(d.target_host, s.text(2));
    PW_READ(d.target_port, s.uint16(3));
    PW_READ(d.target_https, s.boolean(4));
    PW_READ(d.enabled, s.boolean(5));
    PW_READ(d.created_at, s.text(6));
    PW_READ(d.updated_at, s.text(7));
    // The table has no status column: a stored domain starts out inactive, whatever it was doing
    // when it was saved.
    d.status = DomainStatus::inactive;
    return d;
}

// ---- tunnels ----

constexpr std::string_view TUNNEL_COLUMNS =
    "SELECT id, domain_id, subdomain, server_url, auth_token, enabled, created_at FROM tunnels";

// Positions follow TUNNEL_COLUMNS. auth_token is the one column read as optional, so a tunnel
// without a token maps without error.
Result<TunnelRecord> map_tunnel(const Statement& s) {
    TunnelRecord t;
    PW_READ(t.id, s.text(0));
    PW_READ(t.domain_id, s.text(1));
    PW_READ(t.subdomain, s.text(2));
    PW_READ(t.server_url, s.text(3));
    PW_READ(t.auth_token, s.optional_text(4));
    PW_READ(t.enabled, s.boolean(5));
    PW_READ(t.created_at, s.text(6));
    return t;
}

// ---- webhooks ----

constexpr std::string_view WEBHOOK_COLUMNS =
    "SELECT id, tunnel_id, name, public_url, auto_response_status, auto_response_headers, auto_response_body, "
    "created_at FROM webhooks";

// Positions follow WEBHOOK_COLUMNS. The response status is read as a plain number, while the
// headers and body of the automatic response may be missing.
Result<WebhookRecord> map_webhook(const Statement& s) {
    WebhookRecord w;
    PW_READ(w.id, s.text(0));
    PW_READ(w.tunnel_id, s.optional_text(1));
    PW_READ(w.name, s.optional_text(2));
    PW_READ(w.public_url, s.optional_text(3));
    PW_READ(w.auto_response_status, s.uint16(4));
    PW_READ(w.auto_response_headers, s.optional_text(5));
    PW_READ(w.auto_response_body, s.optional_text(6));
    PW_READ(w.created_at, s.text(7));
    return w;
}

// The same ten columns in the same order as INSERT_REQUEST, so column n here is parameter n + 1
// there: body is column 7 and ?8.
constexpr std::string_view REQUEST_COLUMNS =
    "SELECT id, webhook_id, timestamp, method, path, query_string, headers, body, source_ip, response_status "
    "FROM webhook_requests";

// The body is read as a blob, not as text, because a request may carry arbitrary bytes, zero bytes
// included. The response status is optional, unlike the one of a webhook.
Result<WebhookRequestRecord> map_request(const Statement& s) {
    WebhookRequestRecord r;
    PW_READ(r.id, s.text(0));
    PW_READ(r.webhook_id, s.text(1));
    PW_READ(r.timestamp, s.text(2));
    PW_READ(r.method, s.text(3));
    PW_READ(r.path, s.text(4));
    PW_READ(r.query_string, s.optional_text(5));
    PW_READ(r.headers, s.text(6));
    PW_READ(r.body, s.optional_blob(7));
    PW_READ(r.source_ip, s.optional_text(8));
    PW_READ(r.response_status, s.optional_uint16(9));
    return r;
}

// ---- favourite ports ----

constexpr std::string_view FAVORITE_COLUMNS = "SELECT id, port, name, created_at FROM favorite_ports";

// Leaves `status` empty: which process listens on the port is not in the table.
Result<FavoritePort> map_favorite(const Statement& s) {
    FavoritePort f;
    PW_READ(f.id, s.text(0));
    PW_READ(f.port, s.uint16(1));
    PW_READ(f.name, s.optional_text(2));
    PW_READ(f.created_at, s.text(3));
    return f;
}

#undef PW_READ

// Runs a SELECT COUNT(*) with one parameter. Such a query gives one row even when nothing matches,
// so the 0 is only a fallback for the empty optional that query_one can return.
template <class Arg>
Result<std::int32_t> query_count(Connection& c, std::string_view sql, const Arg& arg) {
    auto v = query_one<std::int32_t>(c, sql, [](const Statement& s) { return s.int32(0); }, arg);
    if (!v) return std::unexpected(v.error());
    return v->value_or(0);
}

// Puts a blank between the parts, as the column constants end without one: "... FROM domains" and
// "WHERE id = ?1". The result is a temporary in the calls below and lives until the whole query
// call has returned, so the string_view passed on stays valid.
std::string sql(std::string_view columns, std::string_view rest) {
    std::string s(columns);
    s += ' ';
    s += rest;
    return s;
}

}  // namespace

// ---- DomainRepository ----

Result<void> DomainRepository::insert(const Domain& d) {
    // The status and its error text are not among the columns. The return type is spelled out
    // because `return r` and `return {}` give the compiler no common type to deduce.
    return with_connection([&](Connection& c) -> Result<void> {
        if (auto r = execute(c,
                             "INSERT INTO domains (id, name, target_host, target_port, target_https, enabled, "
                             "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                             d.id, d.name, d.target_host, d.target_port, d.target_https, d.enabled, d.created_at,
                             d.updated_at);
            !r)
            return r;
        log().info("Saved domain to database: {}", d.name);
        return {};
    });
}

Result<std::vector<Domain>> DomainRepository::get_all() {
    return with_connection([&](Connection& c) -> Result<std::vector<Domain>> {
        // The times are compared as text. RFC 3339 strings sort by time as long as they share one
        // offset and one number of fraction digits.
        auto v = query_all<Domain>(c, sql(DOMAIN_COLUMNS, "ORDER BY created_at DESC"), map_domain);
        if (v) log().info("Loaded {} domains from database", v->size());
        return v;
    });
}

Result<std::optional<Domain>> DomainRepository::get(std::string_view id) {
    return with_connection([&](Connection& c) {
        return query_one<Domain>(c, sql(DOMAIN_COLUMNS, "WHERE id = ?1"), map_domain, id);
    });
}

Result<std::optional<std::string>> DomainRepository::name_with_full_name(std::string_view full_name,
                                                                        std::string_view except_id,
                                                                        std::string_view except_name) {
    // Finds another domain that would be served under the same full name. '.localhost' has ten
    // characters, hence substr(name, -10): a stored "shop" is compared as "shop.localhost", and a
    // stored "shop.localhost" as it is, so both match that full name. The rows with except_id or
    // except_name are left out, which lets a domain be checked against all but itself. What comes
    // back is the name as stored, without the added suffix.
    return with_connection([&](Connection& c) {
        return query_one<std::string>(
            c,
            "SELECT name FROM domains WHERE id != ?2 AND name != ?3 AND "
            "(CASE WHEN substr(name, -10) = '.localhost' THEN name ELSE name || '.localhost' END) = ?1 LIMIT 1",
            [](const Statement& s) { return s.text(0); }, full_name, except_id, except_name);
    });
}

// Writes the caller's updated_at as given, so the caller has to renew it first. created_at is not
// touched. An id that matches no row changes nothing and is still a success.
Result<void> DomainRepository::update(const Domain& d) {
    return with_connection([&](Connection& c) -> Result<void> {
        if (auto r = execute(c,
                             "UPDATE domains SET name = ?1, target_host = ?2, target_port = ?3, target_https = ?4, "
                             "enabled = ?5, updated_at = ?6 WHERE id = ?7",
                             d.name, d.target_host, d.target_port, d.target_https, d.enabled, d.updated_at, d.id);
            !r)
            return r;
        log().info("Updated domain in database: {}", d.name);
        return {};
    });
}

// Unlike update, this sets updated_at itself, to the current time, so only the id and the flag are
// needed.
Result<void> DomainRepository::update_enabled(std::string_view id, bool enabled) {
    return with_connection([&](Connection& c) {
        return execute(c, "UPDATE domains SET enabled = ?1, updated_at = ?2 WHERE id = ?3", enabled, now_rfc3339(),
                       id);
    });
}

Result<void> DomainRepository::remove(std::string_view id) {
    return with_connection([&](Connection& c) -> Result<void> {
        // Names the domains table only; tunnels that carry this domain_id are not deleted by this
        // statement.
        if (auto r = execute(c, "DELETE FROM domains WHERE id = ?1", id); !r) return r;
        log().info("Deleted domain from database: {}", id);
        return {};
    });
}

// ---- TunnelRepository ----

Result<void> TunnelRepository::create(const TunnelRecord& t) {
    return with_connection([&](Connection& c) -> Result<void> {
        if (auto r = execute(c,
                             "INSERT INTO tunnels (id, domain_id, subdomain, server_url, auth_token, enabled, "
                             "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                             t.id, t.domain_id, t.subdomain, t.server_url, t.auth_token, t.enabled, t.created_at);
            !r)
            return r;
        // Names the subdomain and the domain only. The record also holds auth_token, which must
        // stay out of the log.
        log().info("Created tunnel: {} -> {}", t.subdomain, t.domain_id);
        return {};
    });
}

Result<std::optional<TunnelRecord>> TunnelRepository::get(std::string_view id) {
    return with_connection([&](Connection& c) {
        return query_one<TunnelRecord>(c, sql(TUNNEL_COLUMNS, "WHERE id = ?1"), map_tunnel, id);
    });
}

// Several tunnels may share a domain, so this is a list, newest first; a domain without tunnels
// gives an empty one.
Result<std::vector<TunnelRecord>> TunnelRepository::get_by_domain(std::string_view domain_id) {
    return with_connection([&](Connection& c) {
        return query_all<TunnelRecord>(c, sql(TUNNEL_COLUMNS, "WHERE domain_id = ?1 ORDER BY created_at DESC"),
                                       map_tunnel, domain_id);
    });
}

Result<std::vector<TunnelRecord>> TunnelRepository::get_all() {
    return with_connection([&](Connection& c) {
        return query_all<TunnelRecord>(c, sql(TUNNEL_COLUMNS, "ORDER BY created_at DESC"), map_tunnel);
    });
}

// The tunnels table has no updated_at column, so only the flag changes.
Result<void> TunnelRepository::update_enabled(std::string_view id, bool enabled) {
    return with_connection(
        [&](Connection& c) { return execute(c, "UPDATE tunnels SET enabled = ?1 WHERE id = ?2", enabled, id); });
}

Result<void> TunnelRepository::remove(std::string_view id) {
    return with_connection([&](Connection& c) -> Result<void> {
        if (auto r = execute(c, "DELETE FROM tunnels WHERE id = ?1", id); !r) return r;
        log().info("Deleted tunnel: {}", id);
        return {};
    });
}

// ---- WebhookRepository ----

Result<void> WebhookRepository::create(const WebhookRecord& w) {
    // The log line gives the id alone; the name is optional and may be missing.
    return with_connection([&](Connection& c) -> Result<void> {
        if (auto r = execute(c,
                             "INSERT INTO webhooks (id, tunnel_id, name, public_url, auto_response_status, "
                             "auto_response_headers, auto_response_body, created_at) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                             w.id, w.tunnel_id, w.name, w.public_url, w.auto_response_status, w.auto_response_headers,
                             w.auto_response_body, w.created_at);
            !r)
            return r;
        log().info("Created webhook: {}", w.id);
        return {};
    });
}

Result<std::optional<WebhookRecord>> WebhookRepository::get(std::string_view id) {
    return with_connection([&](Connection& c) {
        return query_one<WebhookRecord>(c, sql(WEBHOOK_COLUMNS, "WHERE id = ?1"), map_webhook, id);
    });
}

Result<std::vector<WebhookRecord>> WebhookRepository::get_all() {
    return with_connection([&](Connection& c) {
        return query_all<WebhookRecord>(c, sql(WEBHOOK_COLUMNS, "ORDER BY created_at DESC"), map_webhook);
    });
}

// Overwrites all six columns from the record, not just the changed ones. To change one value, read
// the record with get, alter it and pass the whole back. created_at stays as it was stored.
Result<void> WebhookRepository::update(const WebhookRecord& w) {
    return with_connection([&](Connection& c) -> Result<void> {
        if (auto r = execute(c,
                             "UPDATE webhooks SET tunnel_id = ?1, name = ?2, public_url = ?3, "
                             "auto_response_status = ?4, auto_response_headers = ?5, auto_response_body = ?6 "
                             "WHERE id = ?7",
                             w.tunnel_id, w.name, w.public_url, w.auto_response_status, w.auto_response_headers,
                             w.auto_response_body, w.id);
            !r)
            return r;
        log().info("Updated webhook: {}", w.id);
        return {};
    });
}

Result<void> WebhookRepository::remove(std::string_view id) {
    return with_connection([&](Connection& c) -> Result<void> {
        // Names the webhooks table only. The stored requests have a delete of their own,
        // delete_by_webhook.
        if (auto r = execute(c, "DELETE FROM webhooks WHERE id = ?1", id); !r) return r;
        log().info("Deleted webhook: {}", id);
        return {};
    });
}

// ---- WebhookRequestRepository ----

namespace {
// Shared by insert and insert_batch, which bind the ten fields in this order; a new column has to
// be added to both calls.
constexpr std::string_view INSERT_REQUEST =
    "INSERT INTO webhook_requests (id, webhook_id, timestamp, method, path, query_string, headers, body, source_ip, "
    "response_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// Keeps the newest ?2 of webhook ?1.
constexpr std::string_view TRIM_REQUESTS =
    "DELETE FROM webhook_requests WHERE webhook_id = ?1 AND id NOT IN "
    "(SELECT id FROM webhook_requests WHERE webhook_id = ?1 ORDER BY timestamp DESC LIMIT ?2)";
}  // namespace

// Stores one request in a commit of its own and does not trim older ones; that is left to
// cleanup_old_requests. insert_batch does both for many requests in one commit.
Result<void> WebhookRequestRepository::insert(const WebhookRequestRecord& r) {
    return with_connection([&](Connection& c) {
        return execute(c, INSERT_REQUEST, r.id, r.webhook_id, r.timestamp, r.method, r.path, r.query_string, r.headers, r.body,
                       r.source_ip, r.response_status);
    });
}

// Newest first, at most `limit` rows. The limit is applied by the query, so older bodies are not
// read into memory; a limit of 0 gives an empty list.
Result<std::vector<WebhookRequestRecord>> WebhookRequestRepository::get_by_webhook(std::string_view webhook_id,
                                                                                  std::uint32_t limit) {
    return with_connection([&](Connection& c) {
        return query_all<WebhookRequestRecord>(
            c, sql(REQUEST_COLUMNS, "WHERE webhook_id = ?1 ORDER BY timestamp DESC LIMIT ?2"), map_request,
            webhook_id, limit);
    });
}

Result<std::optional<WebhookRequestRecord>> WebhookRequestRepository::get(std::string_view id) {
    return with_connection([&](Connection& c) {
        return query_one<WebhookRequestRecord>(c, sql(REQUEST_COLUMNS, "WHERE id = ?1"), map_request, id);
    });
}

Result<std::uint32_t> WebhookRequestRepository::count_by_webhook(std::string_view webhook_id) {
    return with_connection([&](Connection& c) -> Result<std::uint32_t> {
        auto n = query_count(c, "SELECT COUNT(*) FROM webhook_requests WHERE webhook_id = ?1", webhook_id);
        if (!n) return std::unexpected(n.error());
        // The count is read as a signed 32-bit number and is never negative, so the conversion
        // keeps its value.
        return static_cast<std::uint32_t>(*n);
    });
}

Result<std::uint32_t> WebhookRequestRepository::delete_by_webhook(std::string_view webhook_id) {
    return with_connection([&](Connection& c) -> Result<std::uint32_t> {
        if (auto r = execute(c, "DELETE FROM webhook_requests WHERE webhook_id = ?1", webhook_id); !r)
            return std::unexpected(r.error());
        // changes() tells of the latest write on the connection, so it has to be read before
        // another statement runs. Being inside with_connection keeps other threads' writes from
        // coming between.
        std::uint32_t n = c.changes();
        log().info("Deleted {} requests for webhook: {}", n, webhook_id);
        return n;
    });
}

// With 103 requests stored and keep at 100, the subquery picks the 100 newest ids and the other 3
// rows are deleted, so 3 is returned. With keep at 0 the subquery is empty and all requests of the
// webhook go. Among equal timestamps SQLite chooses which rows count as newer.
Result<std::uint32_t> WebhookRequestRepository::cleanup_old_requests(std::string_view webhook_id,
                                                                     std::uint32_t keep) {
    return with_connection([&](Connection& c) -> Result<std::uint32_t> {
        if (auto r = execute(c, TRIM_REQUESTS, webhook_id, keep); !r)
            return std::unexpected(r.error());
        std::uint32_t n = c.changes();
        // Silent when nothing was removed, as is usual while a webhook is still below its limit.
        if (n > 0) log().info("Cleaned up {} old requests for webhook: {}", n, webhook_id);
        return n;
    });
}

// Stores many requests and trims their webhooks in one transaction, so the batch costs one commit
// instead of one for each record. The outcome at index i belongs to records[i]. A record that is
// refused by itself fails alone and the others are still stored; if the transaction is lost or
// cannot be committed, all outcomes carry that error. With defer_sync the rows may not survive a
// power loss until sync_write_ahead_log has succeeded.
std::vector<WebhookRequestRepository::BatchOutcome> WebhookRequestRepository::insert_batch(
    const std::vector<WebhookRequestRecord>& records, std::uint32_t keep, bool defer_sync) {
    // Starts as success with nothing trimmed; the loops below overwrite what turns out
    // differently.
    std::vector<BatchOutcome> out(records.size(), BatchOutcome{Result<void>{}, std::uint32_t{0}});
    // Nothing was stored, so no trim ran: only the insert failed.
    auto failed_all = [&](const Error& e) {
        for (auto& o : out) o = BatchOutcome{std::unexpected(e), std::uint32_t{0}};
        return out;
    };
    // The outcomes are written through the captured `out`. The Result returned here speaks only
    // for the batch as a whole.
    auto stored = with_connection([&](Connection& c) -> Result<void> {
        // Each statement is prepared once for the whole batch.
        auto insert = c.prepare(INSERT_REQUEST);
        if (!insert) return std::unexpected(insert.error());
        auto trim = c.prepare(TRIM_REQUESTS);
        if (!trim) return std::unexpected(trim.error());
        // Only this commit goes unsynced: every other keeps its sync.
        const bool deferred = defer_sync && c.write_ahead_log();
        // With a write-ahead log, NORMAL leaves out the sync at each commit that FULL makes.
        // SQLite does not let this setting change inside a transaction, so it comes before BEGIN.
        if (deferred)
            if (auto r = c.execute_batch("PRAGMA synchronous=NORMAL"); !r) return r;
        // Puts FULL back on each return below, including a failed BEGIN. The setting belongs to
        // the shared connection, and without this later commits would go unsynced too. The
        // destructor runs after COMMIT or ROLLBACK, when the setting may be changed again.
        struct Resync {
            Connection& c;
            bool on;
            ~Resync() {
                if (on) (void)c.execute_batch("PRAGMA synchronous=FULL");
            }
        } resync{c, deferred};
        // IMMEDIATE takes the write lock now. A lock held by another process then fails the batch
        // before its first row, not somewhere in the middle.
        if (auto r = c.execute_batch("BEGIN IMMEDIATE"); !r) return r;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& r = records[i];
            // A statement that has been run accepts no new bindings until it is reset. This also
            // clears the state left by a record that failed.
            insert->reset();
            out[i].inserted = insert->bind_all(r.id, r.webhook_id, r.timestamp, r.method, r.path, r.query_string,
                                               r.headers, r.body, r.source_ip, r.response_status);
            // A failed bind skips the run and keeps its own error. After a failed insert,
            // autocommit tells the two cases apart: 0 means the transaction is still open and only
            // this record was undone, so the loop goes on; nonzero means that the transaction has
            // ended and the earlier records went with it.
            if (out[i].inserted) out[i].inserted = insert->run();
            // Some failures (a full disk, for one) end the transaction: what it held is gone.
            if (!out[i].inserted && sqlite3_get_autocommit(c.handle())) return std::unexpected(out[i].inserted.error());
        }
        // Trimming waits until all inserts are done, so each webhook is trimmed once and with its
        // new rows counted. For records of webhooks A, B, A the statement runs at i = 0 and i = 1,
        // and i = 2 is skipped. The views point into `records`, which outlives them.
        std::vector<std::string_view> trimmed;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const std::string_view id = records[i].webhook_id;
            if (std::find(trimmed.begin(), trimmed.end(), id) != trimmed.end()) continue;
            trimmed.push_back(id);
            trim->reset();
            // A failed trim is noted as the webhook's outcome and does not undo the inserts,
            // unless the transaction itself has ended.
            Result<std::uint32_t> n = std::uint32_t{0};
            auto r = trim->bind_all(id, keep);
            if (r) r = trim->run();
            if (r)
                n = c.changes();
            else
                n = std::unexpected(r.error());
            if (!n && sqlite3_get_autocommit(c.handle())) return std::unexpected(n.error());
            if (n && *n > 0) log().info("Cleaned up {} old requests for webhook: {}", *n, id);
            // Gives the one result to all records of this webhook. The search can start at i
            // because i is the first of them. The number is the webhook's total, so adding it up
            // over the records would count it more than once.
            for (std::size_t j = i; j < records.size(); ++j)
                if (records[j].webhook_id == id) out[j].trimmed = n;
        }
        if (auto r = c.execute_batch("COMMIT"); !r) {
            // A COMMIT that fails on a lock leaves the transaction open. It must be rolled back,
            // or the next BEGIN on this shared connection would fail. If SQLite has already ended
            // it, there is nothing to roll back.
            if (!sqlite3_get_autocommit(c.handle())) (void)c.execute_batch("ROLLBACK");
            return r;
        }
        return {};
    });
    // Also reached when the database is not initialized and the function above never ran.
    if (!stored) return failed_all(stored.error());
    return out;
}

// ---- FavoritePortRepository ----

Result<void> FavoritePortRepository::create(const FavoritePort& f) {
    // The process found on the port, f.status, is not stored.
    return with_connection([&](Connection& c) -> Result<void> {
        if (auto r = execute(c, "INSERT INTO favorite_ports (id, port, name, created_at) VALUES (?1, ?2, ?3, ?4)",
                             f.id, f.port, f.name, f.created_at);
            !r)
            return r;
        log().info("Created favorite port: {}", f.port);
        return {};
    });
}

Result<std::vector<FavoritePort>> FavoritePortRepository::get_all() {
    return with_connection([&](Connection& c) {
        return query_all<FavoritePort>(c, sql(FAVORITE_COLUMNS, "ORDER BY created_at DESC"), map_favorite);
    });
}

// An unknown id gives an empty optional, not an error.
Result<std::optional<FavoritePort>> FavoritePortRepository::get_by_id(std::string_view id) {
    return with_connection([&](Connection& c) {
        return query_one<FavoritePort>(c, sql(FAVORITE_COLUMNS, "WHERE id = ?1"), map_favorite, id);
    });
}

// Lets a caller look for the port before create. The mutex is released between the two calls, so
// the answer may be out of date by then.
Result<bool> FavoritePortRepository::exists_by_port(std::uint16_t port) {
    return with_connection([&](Connection& c) -> Result<bool> {
        auto n = query_count(c, "SELECT COUNT(*) FROM favorite_ports WHERE port = ?1", port);
        if (!n) return std::unexpected(n.error());
        return *n > 0;
    });
}

// The name is the only column that changes; port and created_at keep their values. An id that
// matches no row is a success that changed nothing.
Result<void> FavoritePortRepository::update(std::string_view id, const std::optional<std::string>& name) {
    return with_connection([&](Connection& c) -> Result<void> {
        if (auto r = execute(c, "UPDATE favorite_ports SET name = ?1 WHERE id = ?2", name, id); !r) return r;
        log().info("Updated favorite port: {}", id);
        return {};
    });
}

// Removes by id, not by port number. Deleting an id that is already gone succeeds as well.
Result<void> FavoritePortRepository::remove(std::string_view id) {
    return with_connection([&](Connection& c) -> Result<void> {
        if (auto r = execute(c, "DELETE FROM favorite_ports WHERE id = ?1", id); !r) return r;
        log().info("Deleted favorite port: {}", id);
        return {};
    });
}

}  // namespace pw::db
