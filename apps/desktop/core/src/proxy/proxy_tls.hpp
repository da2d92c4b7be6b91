#pragma once
// TLS server configurations per server name, built from the certificate mirror, with leaves
// issued on the fly for names whose files are missing, stale or untrusted.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proxy/proxy_config.hpp"
#include "support/async_lock.hpp"
#include "support/error.hpp"

namespace pw {

using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;
// Whether a name is a stored domain's (the proxy knows them as its routed names).
using StoredNames = std::function<bool(std::string_view)>;

// The mirror's CA files as they stand (identity and change times): a cached configuration is
// used only while they are unchanged since it was checked against them.
struct CaFilesStamp {
    struct File {
        std::uint64_t inode = 0;
        std::int64_t mtime_ns = -1;  // -1: absent
        std::int64_t ctime_ns = -1;
        std::int64_t size = -1;
        bool operator==(const File&) const = default;
    };
    File cert, key, fallback_key;  // ca.crt, ca.key, ca/pondwisp-ca.key
    bool operator==(const CaFilesStamp&) const = default;
};
CaFilesStamp ca_files_stamp(const std::filesystem::path& mirror);

// Server name (lower-cased) -> configuration. Bounded: beyond the capacity the oldest entry is
// dropped (connections that use it keep their reference).
struct TlsConfigCache {
    struct Entry {
        TlsConfig config;
        std::time_t valid_until = 0;  // the leaf's end of validity
    };
    std::unordered_map<std::string, Entry> entries;
    std::deque<std::string> order;  // insertion order, oldest first
    CaFilesStamp ca;                // what every entry was checked against
    // When `ca` was last found to match the files (steady clock, ns): hits within
    // ProxyConfig::ca_recheck_interval of it trust `ca` without reading the files again.
    mutable std::atomic<std::int64_t> ca_confirmed_at{std::numeric_limits<std::int64_t>::min() / 2};
    void insert(const std::string& name, Entry entry, std::size_t capacity);
    // The entry for `name` while its leaf is valid and the CA files are those it was checked against.
    [[nodiscard]] TlsConfig find(const std::string& name, const CaFilesStamp& ca_now, std::time_t now) const;
};
using TlsConfigsHandle = std::shared_ptr<RwLock<TlsConfigCache>>;

// A server name a certificate may be served or issued for: any name a domain can have that is
// also a folder name, so not empty, "." or "..", at most 255 bytes, without NUL, CR, LF, ":" or
// "/"; and no IP address literal.
bool may_have_certificate(std::string_view name);
// The name under which a server name's certificate is kept: the name with ASCII letters
// lower-cased, or nullopt for a server name that may have none.
std::optional<std::string> certificate_name(std::string_view server_name);

// Whether the mirror is a real directory owned by this user with mode 0700.
bool mirror_is_private(const std::filesystem::path& mirror);

// Issues a leaf for `name` with the mirror's CA key and writes domains/<name>/cert.pem and
// key.pem (each through a private temporary file renamed into place; the key is 0600).
Result<void> generate_cert_on_the_fly(std::string_view name, const std::filesystem::path& mirror);

// Keeps at most `cap` folders of on-the-fly leaves under domains/: beyond it the least recently
// used go (by the folder's modification time, renewed whenever a configuration is built from
// it). Never removed: `keep`, a name `is_stored` accepts, and a folder whose leaf also names
// "*." + the domain (a copy of a stored domain's certificate).
void trim_on_the_fly_folders(const std::filesystem::path& mirror, std::size_t cap, std::string_view keep,
                             const StoredNames& is_stored);

// Builds a configuration from a chain file, an optional CA file appended to the chain and a
// key file. Undecodable PEM sections and sections of other kinds are skipped.
Result<TlsConfig> load_tls_config(const std::filesystem::path& cert_pem, const std::filesystem::path& ca_crt,
                                  const std::filesystem::path& key_pem);

// The configuration for a server name, or null: from the cache, else from the mirror (issuing
// when a file is missing, or the leaf is not signed by the mirror's CA or out of date).
// Loading and issuing run on a blocking pool, one flight per name; `is_stored` is asked there.
boost::asio::awaitable<TlsConfig> get_tls_config(std::string server_name, TlsConfigsHandle tls_configs,
                                                 const ProxyConfig& cfg, StoredNames is_stored);
// The blocking part of get_tls_config for the name certificate_name gave for `server_name`,
// from the cache check on. The pair is read from the folder of that name, or from the folder of
// `server_name` itself when only that one holds a pair.
TlsConfig get_tls_config_blocking(const std::string& name, std::string_view server_name,
                                  const TlsConfigsHandle& tls_configs, const ProxyConfig& cfg,
                                  const StoredNames& is_stored);

}  // namespace pw
