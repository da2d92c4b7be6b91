#pragma once
// The local certificate authority: one CA and a leaf per domain, kept as PEM files under
// <data>/certs, copied into the proxy's private mirror, and trusted or untrusted in the
// keychains through the `security` and `osascript` programs. Synchronous; no lock of its own.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "certs/x509.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/owned_files.hpp"

namespace pw {

inline constexpr std::string_view kCaName = x509::kCaCommonName;
inline constexpr std::string_view kSystemKeychain = "/Library/Keychains/System.keychain";
inline constexpr std::string_view kLoginKeychainSuffix = "/Library/Keychains/login.keychain-db";
// Reuse limit of a domain leaf, by the age of its cert.pem.
inline constexpr long kLeafReuseSeconds = 25'920'000;  // 300 days

struct CertServiceConfig {
    // The proxy's copy of the store.
    std::filesystem::path mirror_dir = "/tmp/pondwisp-certs";
    // Pause between removing an earlier login-keychain copy and adding the CA again.
    std::chrono::milliseconds trust_pause{100};
};

struct CertPaths {
    std::filesystem::path cert_path;
    std::filesystem::path key_path;
    [[nodiscard]] ordered_json to_json() const;  // {"cert_path", "key_path"}
};

struct CertificateInfo {
    std::string domain;
    std::string cert_path;
    std::string key_path;
    std::string expires_at;  // "10 years" for the CA, "1 year" for a domain
    bool is_ca = false;
    [[nodiscard]] ordered_json to_json() const;  // {"domain", "certPath", "keyPath", "expiresAt", "isCa"}
};

struct LoadedCa {
    x509::Certificate ca_cert;
    x509::PrivateKey ca_key;
};

class CertService {
public:
    // Loads the CA of <data_dir>/certs/ca, or makes and writes a new one when the pair is
    // incomplete. The pair is written to private temporary files and renamed into place,
    // key first, so a failure leaves the files as they were.
    static Result<CertService> init(const std::filesystem::path& data_dir, CertServiceConfig config = {});
    // Rebuilds a CA certificate around the stored key; the certificate file must be readable
    // UTF-8 text but is not parsed.
    static Result<LoadedCa> load_ca(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

    // Issues a new leaf for `domain` (also "*." + domain) and writes its pair.
    [[nodiscard]] Result<CertPaths> generate_cert(std::string_view domain) const;
    // Reuses the domain's pair while cert.pem holds a certificate and is younger than 300 days.
    [[nodiscard]] Result<CertPaths> get_or_create_cert(std::string_view domain) const;
    [[nodiscard]] Result<void> delete_cert(std::string_view domain) const;
    [[nodiscard]] Result<std::vector<CertificateInfo>> list_certificates() const;

    [[nodiscard]] const std::filesystem::path& certs_dir() const { return certs_dir_; }
    [[nodiscard]] std::filesystem::path ca_cert_path() const;
    [[nodiscard]] std::filesystem::path ca_key_path() const;
    // PEM text of the CA held in memory (for a loaded CA, not the file's bytes).
    [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }
    [[nodiscard]] const x509::Certificate& ca_cert() const { return ca_cert_; }
    [[nodiscard]] const CertServiceConfig& config() const { return config_; }

    // Keychain trust through `security` (and `osascript` for the System keychain).
    [[nodiscard]] bool is_ca_trusted() const;
    [[nodiscard]] Result<void> trust_ca_in_keychain() const;
    [[nodiscard]] Result<void> untrust_ca_from_keychain() const;

private:
    CertService(std::filesystem::path certs_dir, x509::Certificate ca_cert, x509::PrivateKey ca_key,
                std::string ca_pem, CertServiceConfig config);

    std::filesystem::path certs_dir_;
    x509::Certificate ca_cert_;
    x509::PrivateKey ca_key_;
    std::string ca_pem_;
    CertServiceConfig config_;
};

// A domain names one folder of the store: not empty, "." or "..", and without "/" or NUL;
// otherwise "Invalid domain name: \"{domain}\"".
Result<void> check_cert_domain(std::string_view domain);

// $HOME + "/Library/Keychains/login.keychain-db" (HOME unset or not UTF-8 counts as "").
std::string login_keychain_path();
// The administrator script that removes the CA from the System keychain.
std::string system_delete_script();

// Writes a certificate (default file mode) and its key (0600 from the first byte) to private
// temporary files, then renames them into place, key first.
Result<void> write_cert_and_key(const std::filesystem::path& cert_path, std::string_view cert_pem,
                                const std::filesystem::path& key_path, std::string_view key_pem);

// Brings the mirror (the service's config().mirror_dir) up to date with the store; returns
// the mirror path. Holds the store's lock, so every pair is copied as the store has it. The mirror must be a real directory owned by this user; it is made 0700.
Result<std::filesystem::path> write_certs_for_daemon(const CertService& service);
Result<std::filesystem::path> write_certs_to(const std::filesystem::path& certs_dir,
                                             const std::filesystem::path& mirror_dir);
// Keeps an entry of the mirror only while it is this user's alone (keep_trusted_entry); an
// untrusted one (planted while the folder was open to others, or a link) is removed and logged.
Result<void> clear_untrusted_mirror_entry(const std::filesystem::path& path, EntryKind kind);
// Copies a tree: follows source links, copies content and permission bits, overwrites in
// place, never deletes, leaves out writers' temporary files (".<name>.tmp-..."); stops at the
// first failure.
Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace pw
