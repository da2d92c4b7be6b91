#pragma once
// TLS server configurations per server name, built from the certificate mirror, with leaves
// issued on the fly for names whose files are missing.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proxy/proxy_config.hpp"
#include "support/async_lock.hpp"
#include "support/error.hpp"

namespace pw {

using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// Server name (as the client sent it) -> configuration. Bounded: beyond the capacity the
// oldest entry is dropped (connections that use it keep their reference).
struct TlsConfigCache {
    std::unordered_map<std::string, TlsConfig> entries;
    std::deque<std::string> order;  // insertion order, oldest first
    void insert(const std::string& name, TlsConfig cfg, std::size_t capacity);
};
using TlsConfigsHandle = std::shared_ptr<RwLock<TlsConfigCache>>;

// One or more labels of ASCII letters, digits and hyphens joined by single dots.
bool is_host_name(std::string_view name);

// Whether the mirror is a real directory owned by this user with mode 0700.
bool mirror_is_private(const std::filesystem::path& mirror);

// Issues a leaf for `name` with the mirror's CA key and writes domains/<name>/cert.pem and
// key.pem (each through a private temporary file renamed into place; the key is 0600).
Result<void> generate_cert_on_the_fly(std::string_view name, const std::filesystem::path& mirror);

// Builds a configuration from a chain file, an optional CA file appended to the chain and a
// key file. Undecodable PEM sections and sections of other kinds are skipped.
Result<TlsConfig> load_tls_config(const std::filesystem::path& cert_pem, const std::filesystem::path& ca_crt,
                                  const std::filesystem::path& key_pem);

// The configuration for a server name, or null: from the cache, else from the mirror (issuing
// when a file is missing). Loading and issuing run on a blocking pool, one flight per name.
boost::asio::awaitable<TlsConfig> get_tls_config(std::string name, TlsConfigsHandle tls_configs, const ProxyConfig& cfg);
// The blocking part of get_tls_config, from the cache check on.
TlsConfig get_tls_config_blocking(const std::string& name, const TlsConfigsHandle& tls_configs,
                                  const ProxyConfig& cfg);

}  // namespace pw
