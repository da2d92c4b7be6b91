#include "proxy/proxy_tls.hpp"

#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "certs/cert_service.hpp"
#include "certs/x509.hpp"
#include "proxy/proxy_loop_tls.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/owned_files.hpp"
#include "support/text.hpp"

namespace pw {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

spdlog::logger& log() {
    static spdlog::logger& l = logger(log_targets::kProxyService);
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
using PublicKey = std::unique_ptr<EVP_PKEY, x509::PkeyFree>;

// Certificates of a PEM file in order; sections of other kinds and undecodable ones are
// skipped. The file must be one the mirror may trust.
Result<std::vector<X509Ptr>> read_certificates(const fs::path& path) {
    auto text = read_trusted_file(path);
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

// The CA key file on-the-fly leaves are signed with: ca.key, else ca/pondwisp-ca.key.
fs::path issuing_key_path(const fs::path& mirror) {
    const fs::path key = mirror / "ca.key";
    return path_exists(key) ? key : mirror / "ca" / "pondwisp-ca.key";
}

// The key of the CA the mirror holds now: the issuing key, else the public key of ca.crt;
// null when the mirror holds neither (nothing can then be checked).
PublicKey current_ca_key(const fs::path& mirror) {
    if (auto text = read_trusted_file(issuing_key_path(mirror))) {
        auto key = x509::parse_private_key_pem(*text);
        if (!key) return nullptr;
        EVP_PKEY* p = key->get();
        EVP_PKEY_up_ref(p);
        return PublicKey(p);
    }
    auto ca = read_certificates(mirror / "ca.crt");
    if (!ca || ca->empty()) return nullptr;
    return PublicKey(X509_get_pubkey((*ca)[0].p));
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CaFilesStamp::File file_stamp(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.st_ino), mtime_ns(st),
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
            static_cast<std::int64_t>(st.st_size)};
}

Result<TlsConfig> build_context(std::vector<X509Ptr> chain, const fs::path& ca_crt, const fs::path& key_pem) {
    if (chain.empty()) return fail("no certificate");
    if (auto ca = read_certificates(ca_crt))
        for (auto& c : *ca) chain.push_back(std::move(c));
    auto key_text = read_trusted_file(key_pem);
    if (!key_text) return std::unexpected(key_text.error());
    auto key = x509::parse_private_key_pem(*key_text);
    if (!key) return std::unexpected(key.error());
    try {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        SSL_CTX* raw = ctx->native_handle();
        SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
        SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
        // One TLS 1.3 ticket per connection: each connection brings its own, and clients keep
        // the newest per server; a second one costs the handshake's owner and the client.
        SSL_CTX_set_num_tickets(raw, 1);
        if (SSL_CTX_use_certificate(raw, chain[0].p) != 1)
            return fail(x509::take_openssl_error("the certificate was refused"));
        for (std::size_t i = 1; i < chain.size(); ++i)
            if (SSL_CTX_add1_chain_cert(raw, chain[i].p) != 1)
                return fail(x509::take_openssl_error("a chain certificate was refused"));
        if (SSL_CTX_use_PrivateKey(raw, key->get()) != 1 || SSL_CTX_check_private_key(raw) != 1)
            return fail(x509::take_openssl_error("the private key was refused"));
        prepare_loop_copies(raw);  // without, every loop uses this context itself
        return ctx;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// The folder of domains/ a name's pair is kept in: the lower-case name's, or the name as the
// client sent it when only that one holds a pair (a stored domain named in capitals).
std::string pair_folder(const fs::path& domains, const std::string& name, std::string_view sent) {
    auto has_pair = [&domains](std::string_view folder) {
        const fs::path dir = domains / std::string(folder);
        return path_exists(dir / "cert.pem") && path_exists(dir / "key.pem");
    };
    if (sent != name && !has_pair(name) && has_pair(sent)) return std::string(sent);
    return name;
}

// The configuration of a name from its files, issuing first when they are missing or the leaf
// is stale. An error with an empty message was already logged, or is silent.
Result<TlsConfigCache::Entry> build_from_mirror(const std::string& lower_name, std::string_view sent,
                                                const ProxyConfig& cfg, const StoredNames& is_stored) {
    const fs::path& mirror = cfg.mirror_dir;
    const std::string name = pair_folder(mirror / "domains", lower_name, sent);
    const fs::path dir = mirror / "domains" / name;
    const fs::path cert = dir / "cert.pem";
    const fs::path key = dir / "key.pem";
    const std::pair<fs::path, EntryKind> read_here[] = {
        {mirror / "ca.crt", EntryKind::file}, {mirror / "ca.key", EntryKind::file},
        {mirror / "ca", EntryKind::directory}, {mirror / "ca" / "pondwisp-ca.key", EntryKind::file},
        {mirror / "domains", EntryKind::directory}, {dir, EntryKind::directory},
        {cert, EntryKind::file}, {key, EntryKind::file},
    };
    for (const auto& [path, kind] : read_here)
        if (auto r = clear_untrusted_mirror_entry(path, kind); !r) {
            log().warn("Refused untrusted certificate file for {}: {}", log_safe(name), log_safe(r.error().message));
            return fail("");
        }

    const auto now = std::time(nullptr);
    bool issued = false;
    auto issue = [&]() -> Result<void> {
        issued = true;
        if (auto r = generate_cert_on_the_fly(name, mirror); !r) {
            log().warn("Failed to generate certificate for {}: {}", log_safe(name), log_safe(r.error().message));
            return fail("");
        }
        return {};
    };
    if (!path_exists(cert) || !path_exists(key))
        if (auto r = issue(); !r) return std::unexpected(r.error());
    auto chain = read_certificates(cert);
    if (!chain) return fail("");
    if (!issued && !chain->empty()) {
        // A leaf of another CA (another data directory, a reset) or out of its dates is replaced.
        PublicKey ca_key = current_ca_key(mirror);
        if (ca_key && !x509::is_signed_and_current((*chain)[0].p, ca_key.get(), now)) {
            log().info("Certificate for {} is not signed by the current CA or out of date, issuing a new one",
                       log_safe(name));
            if (auto r = issue(); !r) return std::unexpected(r.error());
            chain = read_certificates(cert);
            if (!chain) return fail("");
        }
    }
    if (chain->empty()) return fail("");
    const std::time_t until = x509::valid_until((*chain)[0].p);
    auto ctx = build_context(std::move(*chain), mirror / "ca.crt", key);
    if (!ctx) return fail("");
    ::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0);  // used now: the newest for the folder bound
    if (issued) trim_on_the_fly_folders(mirror, cfg.max_on_the_fly_folders, name, is_stored);
    return TlsConfigCache::Entry{std::move(*ctx), until};
}

}  // namespace

CaFilesStamp ca_files_stamp(const fs::path& mirror) {
    return {file_stamp(mirror / "ca.crt"), file_stamp(mirror / "ca.key"), file_stamp(mirror / "ca" / "pondwisp-ca.key")};
}

void TlsConfigCache::insert(const std::string& name, Entry entry, std::size_t capacity) {
    auto [it, fresh] = entries.insert_or_assign(name, std::move(entry));
    if (fresh) order.push_back(name);
    while (entries.size() > capacity && !order.empty()) {
        entries.erase(order.front());
        order.pop_front();
    }
}

TlsConfig TlsConfigCache::find(const std::string& name, const CaFilesStamp& ca_now, std::time_t now) const {
    if (ca_now != ca) return nullptr;
    auto it = entries.find(name);
    if (it == entries.end() || now >= it->second.valid_until) return nullptr;
    return it->second.config;
}

bool may_have_certificate(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    static constexpr std::string_view kRefused("\0\r\n:/", 5);
    if (name.find_first_of(kRefused) != std::string_view::npos) return false;
    // No address literal (IPv6 ones hold a colon): a last label of digits alone, and inet_aton's
    // other spellings (hexadecimal, one number for the whole address).
    std::string_view last = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
    if (const auto dot = last.rfind('.'); dot != std::string_view::npos) last.remove_prefix(dot + 1);
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    char text[256];
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    in_addr addr{};
    return ::inet_aton(text, &addr) == 0;
}

std::optional<std::string> certificate_name(std::string_view server_name) {
    if (!may_have_certificate(server_name)) return std::nullopt;
    return to_lower_ascii(server_name);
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
    auto key_pem = read_trusted_file(issuing_key_path(mirror));
    if (!key_pem) return std::unexpected(key_pem.error());
    auto leaf = x509::issue_leaf_with_rebuilt_ca(name, *key_pem, std::time(nullptr), x509::LeafNames::exact_only);
    if (!leaf) return std::unexpected(leaf.error());
    const fs::path dir = mirror / "domains" / std::string(name);
    if (auto r = make_trusted_dir(mirror / "domains"); !r) return r;
    if (auto r = make_trusted_dir(dir); !r) return r;
    if (auto w = write_file_atomic(dir / "cert.pem", leaf->cert_pem, 0644); !w) return w;
    if (auto w = write_file_atomic(dir / "key.pem", leaf->key_pem, 0600); !w) return w;
    log().info("Generated on-the-fly certificate for domain: {}", log_safe(name));
    return {};
}

void trim_on_the_fly_folders(const fs::path& mirror, std::size_t cap, std::string_view keep,
                             const StoredNames& is_stored) {
    const fs::path domains = mirror / "domains";
    struct Folder {
        std::string name;
        std::int64_t used;
    };
    std::vector<Folder> folders;
    std::error_code ec;
    for (fs::directory_iterator it(domains, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        folders.push_back({it->path().filename().string(), mtime_ns(st)});
    }
    if (folders.size() <= cap) return;  // cheap in the usual case: nothing is read
    // Only on-the-fly folders count against the cap.
    std::erase_if(folders, [&](const Folder& f) {
        if (f.name == keep) return false;
        if (is_stored && is_stored(f.name)) return true;
        auto chain = read_certificates(domains / f.name / "cert.pem");
        return chain && !chain->empty() && x509::names_wildcard((*chain)[0].p);
    });
    if (folders.size() <= cap) return;
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.used < b.used; });
    std::size_t excess = folders.size() - cap;
    for (const auto& f : folders) {
        if (excess == 0) break;
        if (f.name == keep) continue;
        fs::remove_all(domains / f.name, ec);
        if (ec) continue;
        log().info("Removed least recently used on-the-fly certificate for domain: {}", log_safe(f.name));
        --excess;
    }
}

Result<TlsConfig> load_tls_config(const fs::path& cert_pem, const fs::path& ca_crt, const fs::path& key_pem) {
    auto chain = read_certificates(cert_pem);
    if (!chain) return std::unexpected(chain.error());
    if (chain->empty()) return fail(cert_pem.string() + " holds no certificate");
    return build_context(std::move(*chain), ca_crt, key_pem);
}

TlsConfig get_tls_config_blocking(const std::string& name, std::string_view server_name,
                                  const TlsConfigsHandle& tls_configs, const ProxyConfig& cfg,
                                  const StoredNames& is_stored) {
    auto flight = flight_for(name);
    std::lock_guard lock(*flight);
    // Taken before any file is read: a CA change during the build shows at the next lookup.
    const CaFilesStamp ca_now = ca_files_stamp(cfg.mirror_dir);
    {
        auto g = tls_configs->blocking_read();
        if (auto hit = g->find(name, ca_now, std::time(nullptr))) return hit;
    }
    if (!mirror_is_private(cfg.mirror_dir)) return nullptr;
    auto built = build_from_mirror(name, server_name, cfg, is_stored);
    if (!built) return nullptr;
    TlsConfig config = built->config;
    auto g = tls_configs->blocking_write();
    if (g->ca != ca_now) {  // every entry was checked against CA files that are gone
        g->entries.clear();
        g->order.clear();
        g->ca = ca_now;
    }
    g->ca_confirmed_at.store(steady_ns(), std::memory_order_relaxed);
    g->insert(name, std::move(*built), cfg.tls_cache_capacity);
    return config;
}

namespace {

// A cache hit. The CA files are read again only once the last match is older than the recheck
// interval (a few system calls per connection otherwise); a mismatch is not remembered as a
// match, so every lookup misses until a build has checked a leaf against the new files.
TlsConfig cached(const TlsConfigCache& cache, const std::string& name, const ProxyConfig& cfg, std::time_t now) {
    const std::int64_t t = steady_ns();
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.ca_recheck_interval).count();
    if (t - cache.ca_confirmed_at.load(std::memory_order_relaxed) < interval) return cache.find(name, cache.ca, now);
    if (ca_files_stamp(cfg.mirror_dir) != cache.ca) return nullptr;
    cache.ca_confirmed_at.store(t, std::memory_order_relaxed);
    return cache.find(name, cache.ca, now);
}

// A plain coroutine, not a capturing lambda: its parameters live in its own frame.
asio::awaitable<TlsConfig> blocking_lookup(std::string name, std::string server_name, TlsConfigsHandle tls_configs,
                                           ProxyConfig cfg, StoredNames is_stored) {
    try {
        co_return get_tls_config_blocking(name, server_name, tls_configs, cfg, is_stored);
    } catch (const std::exception& e) {
        log().warn("Failed to generate certificate for {}: {}", log_safe(name), log_safe(e.what()));
        co_return nullptr;
    }
}

}  // namespace

asio::awaitable<TlsConfig> get_tls_config(std::string server_name, TlsConfigsHandle tls_configs,
                                          const ProxyConfig& cfg, StoredNames is_stored) {
    auto name = certificate_name(server_name);
    if (!name) co_return nullptr;
    const std::time_t now = std::time(nullptr);
    if (auto g = tls_configs->try_read()) {
        if (auto hit = cached(**g, *name, cfg, now)) co_return hit;
    } else {
        auto rg = co_await tls_configs->read();
        if (auto hit = cached(*rg, *name, cfg, now)) co_return hit;
    }
    co_return co_await asio::co_spawn(
        blocking_pool(),
        blocking_lookup(std::move(*name), std::move(server_name), std::move(tls_configs), cfg, std::move(is_stored)),
        asio::use_awaitable);
}

}  // namespace pw
