/*
 * Lays down the database layout as a single batch of SQL, run whole by apply_schema on the
 * connection it is given. Each statement skips an object whose name already exists, so running the
 * batch over a complete database changes nothing. That check looks at names alone: a column added
 * to the text here reaches new databases only, and existing ones need a migration as well.
 */
#include "db/schema.hpp"

#include <string_view>

namespace pw::db {

namespace {

// Tables come before the indexes, since an index needs its table and the columns it names.
// Deleting a domain deletes its tunnels but keeps its traffic rows with domain_id set to NULL, as
// far as the connection enforces foreign keys. webhooks.tunnel_id has no REFERENCES clause, so
// removing a tunnel leaves the value in place. The flags have a DEFAULT but no NOT NULL, so an
// explicit NULL can still be stored.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS domains (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    target_host TEXT NOT NULL DEFAULT '127.0.0.1',
    target_port INTEGER NOT NULL,
    target_https INTEGER DEFAULT 0,
    enabled INTEGER DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tunnels (
    id TEXT PRIMARY KEY,
    domain_id TEXT REFERENCES domains(id) ON DELETE CASCADE,
    subdomain TEXT NOT NULL,
    server_url TEXT NOT NULL,
    auth_token TEXT,
    enabled INTEGER DEFAULT 1,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS certificates (
    id TEXT PRIMARY KEY,
    domain_name TEXT NOT NULL UNIQUE,
    cert_pem TEXT NOT NULL,
    key_pem TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    trusted INTEGER DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS traffic (
    id TEXT PRIMARY KEY,
    domain_id TEXT REFERENCES domains(id) ON DELETE SET NULL,
    timestamp TEXT NOT NULL,
    method TEXT NOT NULL,
    url TEXT NOT NULL,
    request_headers TEXT NOT NULL,
    request_body BLOB,
    response_status INTEGER,
    response_headers TEXT,
    response_body BLOB,
    duration_ms INTEGER,
    is_webhook INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS webhooks (
    id TEXT PRIMARY KEY,
    tunnel_id TEXT,
    name TEXT,
    public_url TEXT,
    auto_response_status INTEGER DEFAULT 200,
    auto_response_headers TEXT,
    auto_response_body TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS webhook_requests (
    id TEXT PRIMARY KEY,
    webhook_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    method TEXT NOT NULL,
    path TEXT NOT NULL,
    query_string TEXT,
    headers TEXT NOT NULL,
    body BLOB,
    source_ip TEXT,
    response_status INTEGER,
    FOREIGN KEY (webhook_id) REFERENCES webhooks(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS favorite_ports (
    id TEXT PRIMARY KEY,
    port INTEGER NOT NULL UNIQUE,
    name TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_domains_name ON domains(name);
CREATE INDEX IF NOT EXISTS idx_traffic_timestamp ON traffic(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_traffic_domain ON traffic(domain_id);
CREATE INDEX IF NOT EXISTS idx_webhook_requests_webhook_id ON webhook_requests(webhook_id);
CREATE INDEX IF NOT EXISTS idx_webhook_requests_timestamp ON webhook_requests(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_favorite_ports_port ON favorite_ports(port);
)sql";

}  // namespace

Result<void> apply_schema(Connection& conn) { return conn.execute_batch(SCHEMA); }

}  // namespace pw::db
