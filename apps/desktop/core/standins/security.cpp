// security for Linux: a login and a System keychain with trust settings, kept as JSON files,
// answering the subcommands the certificate service runs with the macOS tool's texts and
// exit statuses.
//
// Stores: $PONDWISP_SECURITY_DIR/{login,system}.json when set (tests), else
// $XDG_DATA_HOME/pondwisp-security/login.json and /var/lib/pondwisp-security/system.json.
// A keychain argument names a store: a path ending in /Library/Keychains/login.keychain-db is
// the login keychain, /Library/Keychains/System.keychain the System keychain.
// User trust settings live with the login store, admin ones (-d) with the System store.
//
// PONDWISP_SECURITY_AUTH (tests) answers the authorization of add-trusted-cert: "allow"
// (default), "cancel" (the user dismissed it), "fail", or "fail-but-trusted" (the settings
// are written, yet the tool reports a failure).
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "certs/x509.hpp"
#include "support/json.hpp"
#include "support/owned_files.hpp"

namespace fs = std::filesystem;
using pw::ordered_json;

namespace {

// Stands in for the macOS keychain tool by reading and rewriting JSON stores. main picks one
// subcommand function by its first argument; that function parses its own options, turns keychain
// paths into Kc values and opens a Store for each one it needs. Opening takes an exclusive file
// lock and loads the data, the function works on the two arrays in memory, and changes reach the
// disk only through save(). Certificates and trust entries are linked by their SHA-1 text alone.
// Errors travel as a Failure up to report(), whose return value becomes the exit status.
constexpr std::string_view kLoginSuffix = "/Library/Keychains/login.keychain-db";
constexpr std::string_view kSystemKeychain = "/Library/Keychains/System.keychain";
constexpr const char* kNotFound = "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n";

enum class Kc { login, system };

// What to print on standard error and the exit status that goes with it. The text is a whole line
// with its newline, because report() writes it unchanged.
struct Failure {
    int code;
    std::string text;
};

// Hands the code back so that a subcommand can print and leave in one step with `return
// report(...)`.
int report(const Failure& f) {
    std::fputs(f.text.c_str(), stderr);
    return f.code;
}

int usage(const std::string& what) { return report({2, "security: " + what + "\n"}); }

// An empty variable counts as unset. With PONDWISP_SECURITY_DIR set, both stores share one
// directory, so Store::open must keep their file names apart.
fs::path store_dir(Kc kc) {
    if (const char* d = std::getenv("PONDWISP_SECURITY_DIR"); d && *d) return d;
    if (kc == Kc::system) return "/var/lib/pondwisp-security";
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "pondwisp-security";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/root") / ".local/share/pondwisp-security";
}

// The path shown to the caller, not where the data lives. It ends in the same suffix that
// parse_keychain looks for, so a printed path can be passed back as an argument.
std::string keychain_display(Kc kc) {
    if (kc == Kc::system) return std::string(kSystemKeychain);
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + std::string(kLoginSuffix);
}

// The login keychain is matched by suffix, so the path under any home directory names the same
// login store; the System path must match exactly. Other paths give nullopt, which callers turn
// into no_keychain().
std::optional<Kc> parse_keychain(std::string_view arg) {
    if (arg == kSystemKeychain) return Kc::system;
    if (arg.ends_with(kLoginSuffix) || arg == "login.keychain-db" || arg == "login.keychain") return Kc::login;
    return std::nullopt;
}

Failure no_keychain(std::string_view arg) {
    return {50, "security: SecKeychainOpen " + std::string(arg) + ": The specified keychain could not be found.\n"};
}

// One store, locked for the whole run.
class Store {
public:
    // Locks first and reads second, so the data cannot change under another run of this tool
    // between load and save(). On failure err is filled and nullopt returned; the Store destructor
    // then closes the descriptor if it was opened.
    static std::optional<Store> open(Kc kc, Failure& err) {
        Store s;
        s.kc_ = kc;
        fs::path dir = store_dir(kc);
        std::error_code ec;
        fs::create_directories(dir, ec);
        s.file_ = dir / (kc == Kc::login ? "login.json" : "system.json");
        // Each store has its own lock file, so holding login and System together works even when
        // both lie in one directory. O_CLOEXEC keeps the lock from being inherited by an executed
        // program.
        s.lock_fd_ = ::open((dir / (kc == Kc::login ? ".login.lock" : ".system.lock")).c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // flock waits here until another holder lets go. It also blocks against a second
        // descriptor of the same file in this process, so a store must not be opened twice at
        // once.
        if (s.lock_fd_ < 0 || ::flock(s.lock_fd_, LOCK_EX) != 0) {
            err = {1, "security: " + keychain_display(kc) + ": " + std::strerror(errno) + "\n"};
            return std::nullopt;
        }
        auto text = pw::read_file(s.file_);
        // Start from two empty arrays, which is also the result for a store whose file does not
        // exist yet; certificates() and trust() can then rely on both keys being there.
        s.data_ = {{"certificates", ordered_json::array()}, {"trust", ordered_json::array()}};
        if (text) {
            auto parsed = pw::parse_json(*text);
            if (!parsed || !parsed->is_object()) {
                // Left as it is for a person to look at; never overwritten.
                err = {1, "security: " + s.file_.string() + ": damaged keychain file\n"};
                return std::nullopt;
            }
            // Only these two keys are taken over. One that is missing or is not an array stays
            // empty, and other top-level keys are not carried into the next save().
            if (parsed->contains("certificates") && (*parsed)["certificates"].is_array())
                s.data_["certificates"] = (*parsed)["certificates"];
            if (parsed->contains("trust") && (*parsed)["trust"].is_array()) s.data_["trust"] = (*parsed)["trust"];
        } else if (std::error_code gone; fs::exists(s.file_, gone)) {
            // The file is there but could not be read. Going on with the empty arrays would let a
            // later save() replace its contents.
            err = {1, "security: " + text.error().message + "\n"};
            return std::nullopt;
        }
        return s;
    }
    // The moved-from object gives up the descriptor. Otherwise its destructor would close it and
    // drop the lock while the new Store still counts on it, for instance when add_trusted_cert
    // moves stores into its vector.
    Store(Store&& o) noexcept : kc_(o.kc_), file_(std::move(o.file_)), data_(std::move(o.data_)), lock_fd_(o.lock_fd_) {
        o.lock_fd_ = -1;
    }
    ~Store() {
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    // The result is inverted compared with open(): a value means failure, nullopt means the data
    // was written. The lock stays held afterwards, until the Store is destroyed.
    std::optional<Failure> save() {
        auto r = pw::write_file_atomic(file_, pw::dump_json(data_) + "\n", 0600);
        if (!r) return Failure{1, "security: write permissions error: " + r.error().message + "\n"};
        return std::nullopt;
    }

    Kc kc() const { return kc_; }
    ordered_json& certificates() { return data_["certificates"]; }
    ordered_json& trust() { return data_["trust"]; }

private:
    Store() = default;
    Kc kc_ = Kc::login;
    fs::path file_;
    ordered_json data_;
    int lock_fd_ = -1;
};

// Two uppercase digits per byte, high half first: 0x3F gives 3 and 15, so "3F". Hashes are later
// compared as plain text, so changing the case here would stop new entries from matching stored
// ones.
std::string hex_digest(const EVP_MD* md, const std::string& der) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(der.data(), der.size(), out, &n, md, nullptr);
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += digits[out[i] >> 4];
        s += digits[out[i] & 15];
    }
    return s;
}

struct CertEntry {
    std::string label, sha1, sha256, pem;
};

// Returns nullopt when the bytes do not parse as a certificate or cannot be written as PEM. Both
// hashes are taken over the DER bytes as passed in, not over a re-encoded form.
std::optional<CertEntry> entry_from_der(const std::string& der) {
    // d2i_X509 moves the pointer it is given, so it gets a separate variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return std::nullopt;
    pw::x509::Certificate cert(x);
    std::string label;
    X509_NAME* subj = X509_get_subject_name(x);
    // Starting at -1 searches from the beginning, so the first common name becomes the label. A
    // subject without one falls back to the whole name on one line, cut to the buffer size.
    int idx = X509_NAME_get_index_by_NID(subj, NID_commonName, -1);
    if (idx >= 0) {
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx));
        label.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<std::size_t>(ASN1_STRING_length(v)));
    } else {
        char buf[512];
        X509_NAME_oneline(subj, buf, sizeof buf);
        label = buf;
    }
    auto pem = pw::x509::certificate_pem(cert);
    if (!pem) return std::nullopt;
    return CertEntry{label, hex_digest(EVP_sha1(), der), hex_digest(EVP_sha256(), der), *pem};
}

// Certificates of a PEM or DER file.
std::optional<std::vector<CertEntry>> read_cert_file(const std::string& path, Failure& err) {
    auto bytes = pw::read_file(path);
    if (!bytes) {
        err = {1, "security: Error reading " + path + ": " + bytes.error().message + "\n"};
        return std::nullopt;
    }
    std::vector<CertEntry> out;
    // The marker may stand anywhere, so text ahead of the first PEM block is fine. Without it the
    // whole file is taken as a single DER certificate.
    if (bytes->find("-----BEGIN") != std::string::npos) {
        // Sections other than CERTIFICATE, such as a private key beside it, and certificates that
        // do not parse are passed over. The file is refused only if nothing usable is left.
        auto sections = pw::x509::read_pem_sections(*bytes, pw::x509::BadSection::skip);
        if (sections)
            for (auto& s : *sections)
                if (s.name == "CERTIFICATE")
                    if (auto e = entry_from_der(s.der)) out.push_back(std::move(*e));
    } else if (auto e = entry_from_der(*bytes)) {
        out.push_back(std::move(*e));
    }
    if (out.empty()) {
        err = {1, "security: " + path + ": Unknown format in import.\n"};
        return std::nullopt;
    }
    return out;
}

ordered_json to_json(const CertEntry& e) {
    return {{"label", e.label}, {"sha1", e.sha1}, {"sha256", e.sha256}, {"pem", e.pem}};
}

// A field that is absent or not a string reads as empty, so an odd entry in a store simply fails
// to match instead of raising an exception.
std::string str(const ordered_json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Conditions that are given must all hold, and with none given each certificate matches. The name
// is a case-sensitive substring of the label, so "Pond" finds "My Pond CA"; the hash must equal
// the full stored SHA-1 or SHA-256 in uppercase digits.
bool name_matches(const ordered_json& cert, const std::optional<std::string>& name, const std::optional<std::string>& hash) {
    if (name && str(cert, "label").find(*name) == std::string::npos) return false;
    if (hash && str(cert, "sha1") != *hash && str(cert, "sha256") != *hash) return false;
    return true;
}

// Keychains named on the command line, else the search list (login, then System).
std::optional<std::vector<Kc>> keychains(const std::vector<std::string>& args, Failure& err) {
    // Order and repeats are kept as given. Callers open the stores one after another, so naming
    // the same keychain twice does not make the run wait on its own lock.
    std::vector<Kc> out;
    for (auto& a : args) {
        auto kc = parse_keychain(a);
        if (!kc) {
            err = no_keychain(a);
            return std::nullopt;
        }
        out.push_back(*kc);
    }
    if (out.empty()) out = {Kc::login, Kc::system};
    return out;
}

int find_certificate(const std::vector<std::string>& args) {
    std::optional<std::string> name, hash;
    bool all = false, show_hash = false, show_pem = false;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        // An option that needs a value but stands last fails the `i + 1` test and ends up reported
        // as unsupported. The other subcommands parse their options the same way.
        if (a == "-a") all = true;
        else if (a == "-Z") show_hash = true;
        else if (a == "-p") show_pem = true;
        else if (a == "-c" && i + 1 < args.size()) name = args[++i];
        else if (a.starts_with("-")) return usage("find-certificate: unsupported option " + a);
        else rest.push_back(a);
    }
    Failure err{};
    auto kcs = keychains(rest, err);
    if (!kcs) return report(err);
    int found = 0;
    for (Kc kc : *kcs) {
        // The Store lives for one pass of the loop, so its lock is released before the next
        // keychain is opened.
        auto store = Store::open(kc, err);
        if (!store) return report(err);
        for (auto& c : store->certificates()) {
            if (!name_matches(c, name, hash)) continue;
            if (show_hash) std::printf("SHA-256 hash: %s\nSHA-1 hash: %s\n", str(c, "sha256").c_str(), str(c, "sha1").c_str());
            std::printf("keychain: \"%s\"\nversion: 512\nclass: 0x80001000 \nattributes:\n", keychain_display(kc).c_str());
            std::printf("    \"alis\"<blob>=\"%s\"\n    \"labl\"<blob>=\"%s\"\n", str(c, "label").c_str(), str(c, "label").c_str());
            if (show_pem) std::fputs(str(c, "pem").c_str(), stdout);
            ++found;
            // Without -a the first match in search order ends the run, so login is preferred over
            // System when no keychain is named.
            if (!all) return 0;
        }
    }
    if (found == 0) return report({44, kNotFound});
    return 0;
}

int delete_certificate(const std::vector<std::string>& args) {
    std::optional<std::string> name, hash;
    bool with_trust = false;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "-c" && i + 1 < args.size()) name = args[++i];
        else if (a == "-Z" && i + 1 < args.size()) hash = args[++i];
        else if (a == "-t") with_trust = true;
        else if (a.starts_with("-")) return usage("delete-certificate: unsupported option " + a);
        else rest.push_back(a);
    }
    // Without a name or hash, name_matches would accept each certificate and the loop below would
    // empty the stores.
    if (!name && !hash) return usage("delete-certificate: -c or -Z is required");
    Failure err{};
    auto kcs = keychains(rest, err);
    if (!kcs) return report(err);
    int removed = 0;
    for (Kc kc : *kcs) {
        auto store = Store::open(kc, err);
        if (!store) return report(err);
        ordered_json kept = ordered_json::array();
        // SHA-1 values of the removed certificates, needed for the trust list and for the count.
        std::vector<std::string> gone;
        for (auto& c : store->certificates()) {
            if (name_matches(c, name, hash)) gone.push_back(str(c, "sha1"));
            else kept.push_back(c);
        }
        // A store without a match is not rewritten, so its file need not be writable for the
        // deletion to succeed elsewhere.
        if (gone.empty()) continue;
        store->certificates() = kept;
        // Only the trust list of the store that lost the certificate is pruned; entries in the
        // other store stay.
        if (with_trust) {
            ordered_json trust = ordered_json::array();
            for (auto& t : store->trust())
                if (std::find(gone.begin(), gone.end(), str(t, "sha1")) == gone.end()) trust.push_back(t);
            store->trust() = trust;
        }
        // Each store is saved on its own. If the second one fails, the deletion in the first is
        // already on disk.
        if (auto f = store->save()) return report(*f);
        removed += static_cast<int>(gone.size());
    }
    if (removed == 0) return report({44, kNotFound});
    return 0;
}

int add_certificates(const std::vector<std::string>& args) {
    std::optional<Kc> kc;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "-k" && i + 1 < args.size()) {
            kc = parse_keychain(args[i + 1]);
            if (!kc) return report(no_keychain(args[i + 1]));
            ++i;
        } else if (a.starts_with("-")) {
            return usage("add-certificates: unsupported option " + a);
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) return usage("add-certificates: no certificate file given");
    Failure err{};
    // Without -k the certificates go to the login store.
    auto store = Store::open(kc.value_or(Kc::login), err);
    if (!store) return report(err);
    // A duplicate does not stop the import. With two certificates in a file and one already
    // stored, the other is added and saved, and the run still ends with status 1. Repeats within
    // the same run count too, because the check sees entries pushed earlier.
    bool duplicate = false;
    for (auto& f : files) {
        auto certs = read_cert_file(f, err);
        // Leaving before save() means that one unreadable file discards the additions from the
        // files before it as well.
        if (!certs) return report(err);
        for (auto& e : *certs) {
            bool have = false;
            for (auto& c : store->certificates()) have = have || str(c, "sha1") == e.sha1;
            if (have) duplicate = true;
            else store->certificates().push_back(to_json(e));
        }
    }
    if (auto f = store->save()) return report(*f);
    if (duplicate)
        return report({1, "security: SecCertificateAddToKeychain: The specified item already exists in the keychain.\n"});
    return 0;
}

int add_trusted_cert(const std::vector<std::string>& args) {
    // -d chooses where the trust entry goes, -k where the certificate goes; the two are
    // independent. The value of -p is skipped without being used.
    bool admin = false;
    std::string result = "trustRoot";
    std::optional<Kc> kc;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "-d") admin = true;
        else if (a == "-r" && i + 1 < args.size()) result = args[++i];
        else if (a == "-p" && i + 1 < args.size()) ++i;
        else if (a == "-k" && i + 1 < args.size()) {
            kc = parse_keychain(args[i + 1]);
            if (!kc) return report(no_keychain(args[i + 1]));
            ++i;
        } else if (a.starts_with("-")) {
            return usage("add-trusted-cert: unsupported option " + a);
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 1) return usage("add-trusted-cert: exactly one certificate file is required");
    if (result != "trustRoot" && result != "trustAsRoot" && result != "deny" && result != "unspecified")
        return usage("add-trusted-cert: unknown result type " + result);

    // "cancel" and "fail" return before any store is opened, so they leave no trace.
    // "fail-but-trusted" is handled only after the saves.
    const char* auth_env = std::getenv("PONDWISP_SECURITY_AUTH");
    std::string auth = auth_env && *auth_env ? auth_env : "allow";
    if (auth == "cancel")
        return report({1, "SecTrustSettingsSetTrustSettings: User canceled the operation. (-128)\n"});
    if (auth == "fail")
        return report({1, "SecTrustSettingsSetTrustSettings: The authorization was denied since no user interaction "
                          "was possible. (-60007)\n"});

    Failure err{};
    auto certs = read_cert_file(files[0], err);
    if (!certs) return report(err);
    // When the file holds several certificates, only the first is added and trusted. The list
    // cannot be empty here, as read_cert_file reports that as a failure.
    const CertEntry& e = certs->front();

    // Trust settings of the domain: the user's beside the login store, the admin's beside
    // System. Stores are always locked login first, then System.
    Kc cert_kc = kc.value_or(Kc::login);
    // With -d and no -k, the certificate goes to login and the trust entry to System, so both
    // stores are opened. With -d and the System keychain, one store serves both roles.
    Kc domain = admin ? Kc::system : Kc::login;
    std::vector<Store> stores;
    // The fixed order keeps two runs from each holding the lock the other waits for. Walking over
    // the store kinds rather than over cert_kc and domain also opens a shared store just once; a
    // second open would wait forever on the first.
    for (Kc k : {Kc::login, Kc::system}) {
        if (k != cert_kc && k != domain) continue;
        auto s = Store::open(k, err);
        if (!s) return report(err);
        stores.push_back(std::move(*s));
    }
    // With a single store, front and back are the same element. The references stay valid because
    // the vector no longer grows after this point.
    auto pick = [&](Kc k) -> Store& { return stores.front().kc() == k ? stores.front() : stores.back(); };
    Store& cert_store = pick(cert_kc);
    Store& trust_store = pick(domain);

    // Unlike in add_certificates, a certificate that is already present is no error; only its
    // trust entry is renewed.
    bool have = false;
    for (auto& c : cert_store.certificates()) have = have || str(c, "sha1") == e.sha1;
    if (!have) cert_store.certificates().push_back(to_json(e));
    // The old entry for this certificate is left out and the new one appended, so a repeated call
    // replaces the result, for example trustRoot by deny, instead of piling up entries.
    ordered_json trust = ordered_json::array();
    for (auto& t : trust_store.trust())
        if (str(t, "sha1") != e.sha1) trust.push_back(t);
    trust.push_back({{"sha1", e.sha1}, {"label", e.label}, {"result", result}});
    trust_store.trust() = trust;
    for (auto& s : stores)
        if (auto f = s.save()) return report(*f);
    // Comes after the saves on purpose: the caller sees a failure although the new settings are on
    // disk.
    if (auth == "fail-but-trusted")
        return report({1, "SecTrustSettingsSetTrustSettings: An internal error has occurred. (-26276)\n"});
    return 0;
}

// Unknown or empty values, as str() gives for a missing field, are shown as unspecified.
std::string result_type(const std::string& r) {
    if (r == "trustRoot") return "kSecTrustSettingsResultTrustRoot";
    if (r == "trustAsRoot") return "kSecTrustSettingsResultTrustAsRoot";
    if (r == "deny") return "kSecTrustSettingsResultDeny";
    return "kSecTrustSettingsResultUnspecified";
}

int dump_trust_settings(const std::vector<std::string>& args) {
    bool admin = false, system = false;
    for (auto& a : args) {
        if (a == "-d") admin = true;
        else if (a == "-s") system = true;
        else return usage("dump-trust-settings: unsupported argument " + a);
    }
    ordered_json entries = ordered_json::array();
    // -s opens no store and leaves the list empty, so it ends in the "No Trust Settings" answer
    // with status 1, even together with -d.
    if (!system) {
        Failure err{};
        auto store = Store::open(admin ? Kc::system : Kc::login, err);
        if (!store) return report(err);
        // Copied out because the store, and its lock, are gone at the end of this block.
        entries = store->trust();
    }
    if (entries.empty()) return report({1, "SecTrustSettingsCopyCertificates: No Trust Settings were found.\n"});
    std::printf("Number of trusted certs = %zu\n", entries.size());
    std::size_t i = 0;
    for (auto& t : entries) {
        // Certificates are numbered from 0. The fixed count of 1 fits the one result that
        // add_trusted_cert keeps for each certificate.
        std::printf("Cert %zu: %s\n   Number of trust settings : 1\n   Trust Setting 0:\n      Result Type    : %s\n", i++,
                    str(t, "label").c_str(), result_type(str(t, "result")).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before argv is read: with argc of at least 2, `argv + 2` is at most the end of the
    // list, and a bare subcommand gets an empty args.
    if (argc < 2) return usage("usage: security <command> [options]");
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "find-certificate") return find_certificate(args);
    if (cmd == "delete-certificate") return delete_certificate(args);
    if (cmd == "add-certificates") return add_certificates(args);
    if (cmd == "add-trusted-cert") return add_trusted_cert(args);
    if (cmd == "dump-trust-settings") return dump_trust_settings(args);
    return usage("unknown command " + cmd);
}
