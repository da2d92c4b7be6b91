#include "proxy/proxy_tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "proxy/proxy_http.hpp"
#include "certs/x509.hpp"
#include "support/log.hpp"
#include "support/owned_files.hpp"

namespace pw {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

spdlog::logger& log() {
    static spdlog::logger& l = logger("pondwisp_desktop_lib::services::proxy_service");
    return l;
}

bool path_exists(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// Key generation and file access block; they run here, off the connection threads.
asio::thread_pool& blocking_pool() {
    static auto* pool = new asio::thread_pool(2);  // lives as long as the process
    return *pool;
}

// One load or issue per name at a time, so concurrent first connections share one pair.
std::shared_ptr<std::mutex> flight_for(const std::string& name) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::weak_ptr<std::mutex>> flights;
    std::lock_guard lock(mu);
    auto& slot = flights[name];
    auto m = slot.lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        slot = m;
    }
    if (flights.size() > 4096)
        std::erase_if(flights, [](const auto& kv) { return kv.second.expired(); });
    return m;
}

struct X509Ptr {
    X509* p = nullptr;
    X509Ptr() = default;
    explicit X509Ptr(X509* x) : p(x) {}
    X509Ptr(X509Ptr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    X509Ptr& operator=(X509Ptr&&) = delete;
    ~X509Ptr() { X509_free(p); }
};

// Certificates of a PEM file in order; sections of other kinds and undecodable ones are skipped.
Result<std::vector<X509Ptr>> read_certificates(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    auto sections = x509::read_pem_sections(*text, x509::BadSection::skip);
    if (!sections) return std::unexpected(sections.error());
    std::vector<X509Ptr> out;
    for (const auto& s : *sections) {
        if (s.name != "CERTIFICATE") continue;
        const auto* der = reinterpret_cast<const unsigned char*>(s.der.data());
        X509* x = d2i_X509(nullptr, &der, static_cast<long>(s.der.size()));
        if (x) out.emplace_back(x);
    }
    return out;
}

}  // namespace

void TlsConfigCache::insert(const std::string& name, TlsConfig cfg, std::size_t capacity) {
    auto [it, fresh] = entries.insert_or_assign(name, std::move(cfg));
    if (fresh) order.push_back(name);
    while (entries.size() > capacity && !order.empty()) {
        entries.erase(order.front());
        order.pop_front();
    }
}

bool is_host_name(std::string_view name) {
    if (name.empty()) return false;
    bool label_empty = true;
    for (char ch : name) {
        if (ch == '.') {
            if (label_empty) return false;
            label_empty = true;
        } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-') {
            label_empty = false;
        } else {
            return false;
        }
    }
    return !label_empty;
}

bool mirror_is_private(const fs::path& mirror) {
    struct stat st{};
    if (::lstat(mirror.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

Result<void> generate_cert_on_the_fly(std::string_view name, const fs::path& mirror) {
    const fs::path ca_crt = mirror / "ca.crt";
    const fs::path ca_key = mirror / "ca.key";
    const fs::path alt_key = mirror / "ca" / "pondwisp-ca.key";
    if (!((path_exists(ca_crt) && path_exists(ca_key)) || path_exists(alt_key)))
        return fail("CA certificate or key not found");
    const fs::path& key_path = path_exists(ca_key) ? ca_key : alt_key;
    auto key_pem = read_file(key_path);
    if (!key_pem) return std::unexpected(key_pem.error());
    auto leaf = x509::issue_leaf_with_rebuilt_ca(name, *key_pem, std::time(nullptr), x509::LeafNames::exact_only);
    if (!leaf) return std::unexpected(leaf.error());
    const fs::path dir = mirror / "domains" / std::string(name);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(dir.string() + ": " + ec.message());
    if (auto w = write_file_atomic(dir / "cert.pem", leaf->cert_pem, 0644); !w) return w;
    if (auto w = write_file_atomic(dir / "key.pem", leaf->key_pem, 0600); !w) return w;
    log().info("Generated on-the-fly certificate for domain: {}", name);
    return {};
}

Result<TlsConfig> load_tls_config(const fs::path& cert_pem, const fs::path& ca_crt, const fs::path& key_pem) {
    auto chain = read_certificates(cert_pem);
    if (!chain) return std::unexpected(chain.error());
    if (chain->empty()) return fail(cert_pem.string() + " holds no certificate");
    if (auto ca = read_certificates(ca_crt))
        for (auto& c : *ca) chain->push_back(std::move(c));
    auto key_text = read_file(key_pem);
    if (!key_text) return std::unexpected(key_text.error());
    auto key = x509::parse_private_key_pem(*key_text);
    if (!key) return std::unexpected(key.error());
    try {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        SSL_CTX* raw = ctx->native_handle();
        SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
        SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
        if (SSL_CTX_use_certificate(raw, (*chain)[0].p) != 1)
            return fail(x509::take_openssl_error("the certificate was refused"));
        for (std::size_t i = 1; i < chain->size(); ++i)
            if (SSL_CTX_add1_chain_cert(raw, (*chain)[i].p) != 1)
                return fail(x509::take_openssl_error("a chain certificate was refused"));
        if (SSL_CTX_use_PrivateKey(raw, key->get()) != 1 || SSL_CTX_check_private_key(raw) != 1)
            return fail(x509::take_openssl_error("the private key was refused"));
        return ctx;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

TlsConfig get_tls_config_blocking(const std::string& name, const TlsConfigsHandle& tls_configs,
                                  const ProxyConfig& cfg) {
    auto flight = flight_for(name);
    std::lock_guard lock(*flight);
    {
        auto g = tls_configs->blocking_read();
        if (auto it = g->entries.find(name); it != g->entries.end()) return it->second;
    }
    if (!mirror_is_private(cfg.mirror_dir)) return nullptr;
    const fs::path dir = cfg.mirror_dir / "domains" / name;
    const fs::path cert = dir / "cert.pem";
    const fs::path key = dir / "key.pem";
    if (!path_exists(cert) || !path_exists(key)) {
        if (auto r = generate_cert_on_the_fly(name, cfg.mirror_dir); !r) {
            log().warn("Failed to generate certificate for {}: {}", name, r.error().message);
            return nullptr;
        }
    }
    auto built = load_tls_config(cert, cfg.mirror_dir / "ca.crt", key);
    if (!built) return nullptr;
    auto g = tls_configs->blocking_write();
    g->insert(name, *built, cfg.tls_cache_capacity);
    return *built;
}

namespace {

// A plain coroutine, not a capturing lambda: its parameters live in its own frame.
asio::awaitable<TlsConfig> blocking_lookup(std::string name, TlsConfigsHandle tls_configs, ProxyConfig cfg) {
    try {
        co_return get_tls_config_blocking(name, tls_configs, cfg);
    } catch (const std::exception& e) {
        log().warn("Failed to generate certificate for {}: {}", name, e.what());
        co_return nullptr;
    }
}

}  // namespace

asio::awaitable<TlsConfig> get_tls_config(std::string name, TlsConfigsHandle tls_configs, const ProxyConfig& cfg) {
    if (!is_host_name(name)) co_return nullptr;
    if (auto g = tls_configs->try_read()) {
        if (auto it = (*g)->entries.find(name); it != (*g)->entries.end()) co_return it->second;
    } else {
        auto rg = co_await tls_configs->read();
        if (auto it = rg->entries.find(name); it != rg->entries.end()) co_return it->second;
    }
    co_return co_await asio::co_spawn(blocking_pool(), blocking_lookup(std::move(name), std::move(tls_configs), cfg),
                                      asio::use_awaitable);
}

}  // namespace pw
