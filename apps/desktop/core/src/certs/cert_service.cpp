/*
 * Keeps a local certificate authority and its per-domain pairs on disk, copies them into a mirror
 * folder for a proxy, and drives the macOS `security` program for trust. Work starts at init,
 * which loads or makes the CA and holds its key in memory to sign leaves. A domain is checked
 * before it becomes a folder name; get_or_create_cert then reuses the stored pair or falls back to
 * generate_cert, which ends in write_cert_and_key. Renames, deletes and mirror runs share one
 * process-wide mutex. Errors travel back as Result text.
 */
#include "certs/cert_service.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/owned_files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/error.hpp"

namespace fs = std::filesystem;

namespace pw {
namespace {

spdlog::logger& log() {
    static auto& l = logger(log_targets::kCertService);
    return l;
}

std::string os_error(int e) { return os_error_text(e); }
// On POSIX the filesystem calls put errno values into the error code, so both overloads give the
// same text for the same failure.
std::string os_error(const std::error_code& ec) { return os_error_text(ec.value()); }

// stat follows links and its failure reason is dropped, so a dangling link or an unreachable
// parent folder counts as absent, just like a missing file.
bool path_exists(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// Makes missing parents too; a directory that is already there is a success, so callers need no
// check of their own.
Result<void> make_dirs(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return fail(os_error(ec));
    return {};
}

Result<std::string> read_bytes(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
    std::string out;
    // The outcome is looked at only after the close, so a failed read gives its descriptor back as
    // well.
    int e = read_all_fd(fd, out);
    ::close(fd);
    if (e != 0) return fail(os_error(e));
    return out;
}

Result<std::string> read_text(const fs::path& p) {
    auto bytes = read_bytes(p);
    if (!bytes) return bytes;
    // Any bytes that are not UTF-8 fail the whole read; nothing is replaced, unlike the lossy
    // conversions used for display.
    if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
}

// umask(2) can be read only by setting it, which would change the mask for other threads for a
// moment; the status file gives it without that side effect. Where the file, the line or a
// parsable number is missing, the usual 022 stands in.
mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) {
            try {
                // For a line "Umask:", tab, "0022", substr(6) leaves the tab and the digits; stoul
                // skips the tab and reads base 8, which gives 022.
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (...) {
                break;
            }
        }
    }
    return 022;
}

// The new content, in full and flushed to disk, beside its target.
Result<FileReplacement> flushed_beside(const fs::path& target, std::string_view data, mode_t final_mode) {
    // Being beside the target keeps both names on one filesystem, which a rename needs to replace
    // the target in one step.
    auto file = FileReplacement::beside(target, final_mode);
    if (!file) return file;
    if (auto r = file->append(data); !r) return std::unexpected(r.error());
    // The flush has to come before the caller's commit: otherwise a crash could leave the final
    // name pointing at content that never reached the disk.
    if (auto r = file->flush(); !r) return std::unexpected(r.error());
    return file;
}

constexpr std::string_view kTempInfix = ".tmp-";

// The name of a writer's temporary file: "." + target name + ".tmp-" + random letters.
bool is_temporary_name(const std::string& name) {
    // Both conditions must hold: ".key.pem.tmp-x1" matches, while "key.pem" and "a.tmp-b" do not.
    return name.starts_with('.') && name.find(kTempInfix) != std::string::npos;
}

// The store's pairs change (rename into place, delete) and the mirror copies them under one
// lock, so a copy never takes a new key beside an old certificate, nor half of a deleted pair.
std::mutex& store_mutex() {
    // Not recursive: code that holds it must not call write_cert_and_key, delete_cert or
    // write_certs_to, since each of them locks it again. It orders threads of this process only.
    static std::mutex mu;
    return mu;
}

}  // namespace

Result<void> check_cert_domain(std::string_view domain) {
    // The name becomes exactly one path component. "a/b" would make two, ".." would climb out of
    // the domains folder, and a NUL would cut the path short in system calls. Only the exact names
    // "." and ".." are refused, so "a..b" passes, as does "*.example.com".
    if (domain.empty() || domain == "." || domain == ".." || domain.find('/') != std::string_view::npos ||
        domain.find('\0') != std::string_view::npos)
        return fail("Invalid domain name: \"" + lossy_utf8(domain) + "\"");
    return {};
}

// Both are written in full first; then the key is renamed into place, then the certificate.
Result<void> write_cert_and_key(const fs::path& cert_path, std::string_view cert_pem, const fs::path& key_path,
                        std::string_view key_pem) {
    auto key_file = flushed_beside(key_path, key_pem, 0600);
    if (!key_file) return std::unexpected(key_file.error());
    // A certificate is public, so it gets the mode an ordinary new file would have: with a umask
    // of 022, 0666 becomes 0644.
    auto cert_file = flushed_beside(cert_path, cert_pem, 0666 & ~process_umask());
    if (!cert_file) return std::unexpected(cert_file.error());
    // Taken only after both files are written and flushed, so the slow disk work does not hold up
    // a mirror run; just the two renames happen under the lock.
    std::lock_guard pair(store_mutex());
    // When this rename fails the certificate has not been touched yet, and the earlier pair stays
    // as it was.
    if (auto r = key_file->commit(); !r) return r;
    if (auto r = cert_file->commit(); !r) return r;
    return {};
}

namespace {

struct ProgramRun {
    int exit_code;
    std::string out;
    std::string err;
    [[nodiscard]] bool success() const { return exit_code == 0; }
};

// Runs to completion with empty input; output read as lossy UTF-8.
Result<ProgramRun> run_program(std::vector<std::string> argv) {
    // A non-zero exit code is an ordinary result here, not an error: callers have to test both the
    // Result and success().
    auto r = run_process(argv);
    if (!r) return std::unexpected(r.error());
    return ProgramRun{r->exit_code, lossy_utf8(r->stdout_text), lossy_utf8(r->stderr_text)};
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Keys are snake_case here but camelCase in CertificateInfo. JSON strings must be valid UTF-8, so
// a path with other bytes is altered and no longer names its file.
ordered_json CertPaths::to_json() const {
    ordered_json j;
    j["cert_path"] = lossy_utf8(cert_path.string());
    j["key_path"] = lossy_utf8(key_path.string());
    return j;
}

// Copies the strings as they are; list_certificates has already made the paths and the domain
// valid UTF-8.
ordered_json CertificateInfo::to_json() const {
    ordered_json j;
    j["domain"] = domain;
    j["certPath"] = cert_path;
    j["keyPath"] = key_path;
    j["expiresAt"] = expires_at;
    j["isCa"] = is_ca;
    return j;
}

// Checks nothing, so the caller must pass a matching set: ca_key is the key of ca_cert, and ca_pem
// is the text of that same certificate.
CertService::CertService(fs::path certs_dir, x509::Certificate ca_cert, x509::PrivateKey ca_key, std::string ca_pem,
                         CertServiceConfig config)
    : certs_dir_(std::move(certs_dir)),
      ca_cert_(std::move(ca_cert)),
      ca_key_(std::move(ca_key)),
      ca_pem_(std::move(ca_pem)),
      config_(std::move(config)) {}

// These two file names are also spelled out in init and write_certs_to; a rename has to reach all
// of those places.
fs::path CertService::ca_cert_path() const { return certs_dir_ / "ca" / "pondwisp-ca.crt"; }
fs::path CertService::ca_key_path() const { return certs_dir_ / "ca" / "pondwisp-ca.key"; }

Result<CertService> CertService::init(const fs::path& data_dir, CertServiceConfig config) {
    fs::path certs_dir = data_dir / "certs";
    // The data directory is the application's and private to the user, whoever makes it first.
    if (auto r = create_private_dir(data_dir); !r) return std::unexpected(r.error());
    if (auto r = make_dirs(certs_dir); !r) return std::unexpected(r.error());
    if (auto r = make_dirs(certs_dir / "ca"); !r) return std::unexpected(r.error());
    fs::path cert_path = certs_dir / "ca" / "pondwisp-ca.crt";
    fs::path key_path = certs_dir / "ca" / "pondwisp-ca.key";

    // Both files must be there. With one missing, a whole new pair replaces the survivor, and
    // leaves signed with the former key are then reissued by get_or_create_cert. A pair that
    // exists but cannot be loaded is an error and does not lead to a new CA.
    if (path_exists(cert_path) && path_exists(key_path)) {
        log().info("Loading existing CA certificate");
        auto loaded = load_ca(cert_path, key_path);
        if (!loaded) return std::unexpected(loaded.error());
        // Encoded from the rebuilt certificate, because its serial number and dates differ from
        // those in the stored file.
        auto pem = x509::certificate_pem(loaded->ca_cert);
        if (!pem) return std::unexpected(pem.error());
        return CertService(std::move(certs_dir), std::move(loaded->ca_cert), std::move(loaded->ca_key),
                           std::move(*pem), std::move(config));
    }

    log().info("Generating new CA certificate");
    auto key = x509::generate_key();
    if (!key) return std::unexpected(key.error());
    auto cert = x509::make_ca(*key, x509::CaProfile::fresh, std::time(nullptr));
    if (!cert) return std::unexpected(cert.error());
    auto cert_pem = x509::certificate_pem(*cert);
    if (!cert_pem) return std::unexpected(cert_pem.error());
    auto key_pem = x509::private_key_pem(*key);
    if (!key_pem) return std::unexpected(key_pem.error());
    // Stored before the service is returned, so a CA that cannot be written signs no leaves.
    if (auto r = write_cert_and_key(cert_path, *cert_pem, key_path, *key_pem); !r) return std::unexpected(r.error());
    return CertService(std::move(certs_dir), std::move(*cert), std::move(*key), std::move(*cert_pem),
                       std::move(config));
}

// The result differs from the stored certificate in serial number and dates on each load. Leaves
// still verify under either, provided both carry the same name, because a leaf is tied to its CA
// by issuer name and by a signature from this key.
Result<LoadedCa> CertService::load_ca(const fs::path& cert_path, const fs::path& key_path) {
    // The text is dropped at once; only whether the file can be read as UTF-8 matters.
    if (auto text = read_text(cert_path); !text) return std::unexpected(text.error());
    auto key_text = read_text(key_path);
    if (!key_text) return std::unexpected(key_text.error());
    auto key = x509::parse_private_key_pem(*key_text);
    if (!key) return std::unexpected(key.error());
    auto cert = x509::make_ca(*key, x509::CaProfile::rebuilt, std::time(nullptr));
    if (!cert) return std::unexpected(cert.error());
    return LoadedCa{std::move(*cert), std::move(*key)};
}

// Makes a new key each time and replaces whatever pair the domain had. For "example.com" the files
// are domains/example.com/cert.pem and key.pem under the store folder.
Result<CertPaths> CertService::generate_cert(std::string_view domain) const {
    if (auto r = check_cert_domain(domain); !r) return std::unexpected(r.error());
    fs::path dir = certs_dir_ / "domains" / std::string(domain);
    if (auto r = make_dirs(dir); !r) return std::unexpected(r.error());
    CertPaths paths{dir / "cert.pem", dir / "key.pem"};

    // Called on the spot to gather the steps that work in memory. Any of them can fail before a
    // file is touched, so an existing pair survives a failed issue.
    auto issued = [&]() -> Result<x509::IssuedPem> {
        auto key = x509::generate_key();
        if (!key) return std::unexpected(key.error());
        auto leaf = x509::make_leaf(domain, x509::LeafNames::with_wildcard, *key, ca_cert_, ca_key_,
                                    std::time(nullptr));
        if (!leaf) return std::unexpected(leaf.error());
        auto cert_pem = x509::certificate_pem(*leaf);
        if (!cert_pem) return std::unexpected(cert_pem.error());
        auto key_pem = x509::private_key_pem(*key);
        if (!key_pem) return std::unexpected(key_pem.error());
        return x509::IssuedPem{std::move(*cert_pem), std::move(*key_pem)};
    }();
    if (!issued) return std::unexpected(issued.error());
    if (auto r = write_cert_and_key(paths.cert_path, issued->cert_pem, paths.key_path, issued->key_pem); !r)
        return std::unexpected(r.error());
    log().info("Generated certificate for domain: {}", domain);
    return paths;
}

// Decides in stages: a missing file means a new pair, then the PEM content, the file's age, and
// last the signature and dates. Read errors and malformed PEM go back to the caller; the other
// misses lead to generate_cert.
Result<CertPaths> CertService::get_or_create_cert(std::string_view domain) const {
    if (auto r = check_cert_domain(domain); !r) return std::unexpected(r.error());
    fs::path dir = certs_dir_ / "domains" / std::string(domain);
    CertPaths paths{dir / "cert.pem", dir / "key.pem"};
    if (!path_exists(paths.cert_path) || !path_exists(paths.key_path)) return generate_cert(domain);

    auto bytes = read_bytes(paths.cert_path);
    if (!bytes) return std::unexpected(bytes.error());
    // Two outcomes to keep apart: a broken PEM section is returned as an error, while readable
    // text without a CERTIFICATE section falls through to the regeneration at the end.
    auto has_cert = x509::has_certificate_section(*bytes);
    if (!has_cert) return std::unexpected(has_cert.error());
    if (*has_cert) {
        struct stat st{};
        if (::stat(paths.cert_path.c_str(), &st) == 0) {
            using namespace std::chrono;
            // The clock's tick may be coarser than a nanosecond, and such a conversion loses
            // digits, so it has to be an explicit cast.
            auto mtime = system_clock::time_point(
                duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
            auto now = system_clock::now();
            // A file time in the future would give a negative age that passes the limit, so it is
            // ruled out first. The age counts whole seconds: 25,919,999 is still reused,
            // 25,920,000 is not.
            if (mtime <= now && duration_cast<seconds>(now - mtime).count() < kLeafReuseSeconds) {
                // A leaf of an earlier CA (before a reset, or of another data directory) fails
                // every handshake however young its file is; so does one outside its dates.
                auto leaf = x509::parse_certificate_pem(*bytes);
                // Tested against the key in memory rather than a CA certificate, so a CA rebuilt
                // on load does not invalidate older leaves. Bytes that do not parse as a
                // certificate end in regeneration too.
                if (leaf && x509::is_signed_and_current(leaf->get(), ca_key_.get(), system_clock::to_time_t(now)))
                    return paths;
                log().info("Certificate for {} is not signed by the current CA or out of date, regenerating", domain);
                return generate_cert(domain);
            }
        }
    }
    // Also reached when the file has no certificate section, when stat fails, or when the file
    // time lies in the future, not just for old files.
    log().info("Certificate for {} expired, regenerating", domain);
    return generate_cert(domain);
}

// A domain without a folder is a success, so the call can be repeated. Copies in the mirror stay,
// because mirroring adds and overwrites but does not delete.
Result<void> CertService::delete_cert(std::string_view domain) const {
    if (auto r = check_cert_domain(domain); !r) return std::unexpected(r.error());
    fs::path dir = certs_dir_ / "domains" / std::string(domain);
    if (!path_exists(dir)) return {};
    std::error_code ec;
    std::lock_guard pair(store_mutex());
    fs::remove_all(dir, ec);
    if (ec) return fail(os_error(ec));
    log().info("Deleted certificate for domain: {}", domain);
    return {};
}

// The CA comes first, then the domains in whatever order the directory yields them. The lifetimes
// are fixed labels and are not read from the certificates.
Result<std::vector<CertificateInfo>> CertService::list_certificates() const {
    std::vector<CertificateInfo> out;
    if (path_exists(ca_cert_path()))
        out.push_back({std::string(kCaName), lossy_utf8(ca_cert_path().string()), lossy_utf8(ca_key_path().string()),
                       "10 years", true});
    fs::path domains = certs_dir_ / "domains";
    if (!path_exists(domains)) return out;
    std::error_code ec;
    fs::directory_iterator it(domains, ec);
    if (ec) return fail(os_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(os_error(ec));
        // symlink_status looks at the entry itself, so a link to a directory is left out here,
        // although copy_dir_recursive would follow it.
        auto type = it->symlink_status(ec);
        if (ec) return fail(os_error(ec));
        if (!fs::is_directory(type)) continue;
        fs::path cert = it->path() / "cert.pem";
        fs::path key = it->path() / "key.pem";
        // Half a pair is not listed; get_or_create_cert would replace it on the next request.
        if (!path_exists(cert) || !path_exists(key)) continue;
        out.push_back({lossy_utf8(it->path().filename().string()), lossy_utf8(cert.string()),
                       lossy_utf8(key.string()), "1 year", false});
    }
    // An iterator whose increment fails becomes equal to the end iterator, so the loop simply
    // stops; without this test a partial list would pass for a full one.
    if (ec) return fail(os_error(ec));
    return out;
}

// Keychain trust.

std::string login_keychain_path() {
    const char* home = std::getenv("HOME");
    // The null test comes first in the condition, so an unset HOME is not dereferenced. With HOME
    // as "/Users/me" the result starts "/Users/me/Library/Keychains/".
    std::string h = home && is_valid_utf8(home) ? home : "";
    return h + std::string(kLoginKeychainSuffix);
}

// Three layers of quoting: an AppleScript string in double quotes, holding a shell command,
// holding the name in single quotes. Nothing is escaped, which works only while the name and the
// keychain path are constants without quotes or backslashes.
std::string system_delete_script() {
    return "do shell script \"security delete-certificate -c '" + std::string(kCaName) + "' " +
           std::string(kSystemKeychain) + "\" with administrator privileges";
}

// Needs two things: a certificate of this name in a searched keychain, and the name somewhere in
// the admin or the user trust settings. The match is on the common name in the program's output,
// not on the key or a fingerprint.
bool CertService::is_ca_trusted() const {
    const std::string name(kCaName);
    auto find = run_program({"security", "find-certificate", "-c", name, "-a"});
    if (!find) {
        log().debug("Failed to find certificate: {}", find.error().message);
        return false;
    }
    if (!find->success()) {
        log().debug("CA certificate not found in keychain");
        return false;
    }
    auto admin = run_program({"security", "dump-trust-settings", "-d"});
    if (!admin) {
        log().debug("Failed to check trust settings: {}", admin.error().message);
        return false;
    }
    // The exit code is not consulted; output without the name, for whatever reason, leads on to
    // the user's settings.
    if (contains(admin->out, name)) {
        log().debug("CA has trust settings");
        return true;
    }
    auto user = run_program({"security", "dump-trust-settings"});
    if (!user) {
        log().debug("Failed to check user trust settings: {}", user.error().message);
    } else if (contains(user->out, name)) {
        log().debug("CA has user trust settings");
        return true;
    }
    log().debug("CA found but no trust settings");
    return false;
}

// The order matters: drop an earlier copy, wait, add the current file, then set its trust.
// Otherwise a certificate of the same name from a former CA could stay beside the new one.
Result<void> CertService::trust_ca_in_keychain() const {
    const fs::path cert_file = ca_cert_path();
    if (!path_exists(cert_file)) return fail("CA certificate not found");
    const std::string keychain = login_keychain_path();
    const std::string name(kCaName);
    const std::string cert_text = cert_file.string();

    (void)run_program({"security", "delete-certificate", "-c", name, keychain});
    // The removal's result is ignored, since having no earlier copy is the normal case on a first
    // run.
    std::this_thread::sleep_for(config_.trust_pause);

    log().info("Adding certificate to login keychain");
    // Failure is only logged, because add-trusted-cert below also puts the certificate into the
    // keychain given with -k and decides the outcome.
    if (auto add = run_program({"security", "add-certificates", "-k", keychain, cert_text});
        add && !add->success() && !contains(add->err, "already exists"))
        log().warn("Failed to add certificate: {}", add->err);

    log().info("Setting trust settings for certificate");
    // Without -d the setting goes into the user's own trust domain, not the administrator's.
    auto trust = run_program({"security", "add-trusted-cert", "-r", "trustRoot", "-k", keychain, cert_text});
    if (!trust) {
        log().error("Failed to run trust command: {}", trust.error().message);
        return fail("Failed to run security command: " + trust.error().message);
    }
    if (trust->success()) {
        log().info("Certificate trusted successfully in login keychain");
        return {};
    }
    // A dismissed prompt is recognised by the program's error text alone, and gets its own message
    // before the general failure.
    if (contains(trust->err, "User canceled") || contains(trust->err, "-128")) return fail("User cancelled");
    // A non-zero exit is not final: if the name already has trust settings, the goal is met.
    if (is_ca_trusted()) return {};
    log().warn("Trust command output: {} {}", trust->out, trust->err);
    return fail("Failed to trust certificate. Please try again.");
}

// Handles the login keychain first, then the System one. Trouble with the login keychain does not
// end the call, so a System copy is still looked for.
Result<void> CertService::untrust_ca_from_keychain() const {
    const std::string keychain = login_keychain_path();
    const std::string name(kCaName);

    bool login_removed = false;
    if (auto del = run_program({"security", "delete-certificate", "-c", name, keychain})) {
        if (del->success()) {
            log().info("CA certificate removed from login keychain");
            login_removed = true;
        } else if (contains(del->err, "not found") || contains(del->err, "could not be found")) {
            log().debug("CA certificate was not in login keychain");
        } else {
            log().warn("Failed to remove from login keychain: {}", del->err);
        }
    }

    // Searches the System keychain alone, so the administrator prompt appears only when there is a
    // copy to remove.
    auto sys = run_program({"security", "find-certificate", "-c", name, std::string(kSystemKeychain)});
    if (sys && sys->success()) {
        log().info("Certificate found in System keychain, need admin to remove");
        auto admin = run_program({"osascript", "-e", system_delete_script()});
        if (!admin) {
            log().error("Failed to run osascript: {}", admin.error().message);
            return fail("Failed to run admin command: " + admin.error().message);
        }
        if (admin->success()) {
            log().info("CA certificate removed from System keychain");
            return {};
        }
        if (contains(admin->err, "User canceled") || contains(admin->err, "-128")) return fail("User cancelled");
        log().warn("Failed to remove from System keychain: {}", admin->err);
        return fail("Failed to remove certificate from System keychain: " + admin->err);
    }
    // Reached when the System keychain shows no copy. A removal from the login keychain settles
    // it; otherwise remaining trust settings make it a failure, and a CA that was not there at all
    // is a success.
    if (login_removed) return {};
    if (is_ca_trusted()) return fail("Certificate could not be removed from keychain");
    return {};
}

// Mirror.

namespace {

// Copies content and permission bits (less any write access for group and others) into a
// new private file that then replaces the target, which is never followed when it is a link.
Result<void> copy_file_to(const fs::path& src, const fs::path& dst, std::optional<mode_t> final_mode = {}) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(os_error(errno));
    struct stat st{};
    std::string data;
    // Size, mode and bytes come from the same open descriptor, so a rename over the path in
    // between cannot mix two files.
    int e = ::fstat(in, &st) != 0 ? errno : read_all_fd(in, data);
    ::close(in);
    if (e != 0) return fail(os_error(e));
    // Comes after the source is read in full, so an unreadable source leaves the mirror's earlier
    // copy alone.
    if (auto r = clear_untrusted_mirror_entry(dst, EntryKind::file); !r) return r;
    // A source mode of 0666 becomes 0644 and 0775 becomes 0755; an explicit 0600 stays as it is.
    const mode_t mode = final_mode.value_or(st.st_mode & 07777) & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    return write_file_atomic(dst, data, mode);
}

// The mirror's copy of a store folder: a trusted directory of ours.
Result<void> make_mirror_dir(const fs::path& p) {
    // An entry that fails the ownership rules, such as a link, has to go first, or the directory
    // would be made or used through it.
    if (auto r = clear_untrusted_mirror_entry(p, EntryKind::directory); !r) return r;
    if (auto parent = p.parent_path(); !parent.empty() && !path_exists(parent))
        if (auto r = make_dirs(parent); !r) return r;
    return make_trusted_dir(p);
}

}  // namespace

Result<void> clear_untrusted_mirror_entry(const fs::path& path, EntryKind kind) {
    std::string why;
    auto state = keep_trusted_entry(path, kind, &why);
    if (!state) return std::unexpected(state.error());
    // The reason text is filled when an entry was dropped; empty means there is nothing to report.
    if (!why.empty()) log().warn("Removed untrusted certificate mirror entry {}: {}", path.string(), why);
    return {};
}

Result<void> copy_dir_recursive(const fs::path& src, const fs::path& dst) {
    if (auto r = make_mirror_dir(dst); !r) return r;
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    if (ec) return fail(os_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(os_error(ec));
        // A writer's temporary file is not part of the store, and may be gone any moment.
        if (is_temporary_name(it->path().filename().string())) continue;
        fs::path target = dst / it->path().filename();
        std::error_code dir_ec;
        // Follows links. A failed lookup yields false, so the entry goes to copy_file_to, whose
        // open then reports the actual error.
        if (fs::is_directory(it->path(), dir_ec)) {
            if (auto r = copy_dir_recursive(it->path(), target); !r) return r;
        } else {
            if (auto r = copy_file_to(it->path(), target); !r) return r;
        }
    }
    if (ec) return fail(os_error(ec));
    return {};
}

Result<fs::path> write_certs_to(const fs::path& certs_dir, const fs::path& mirror) {
    // Two mirror runs never interleave their copies of one pair either.
    std::lock_guard pairs(store_mutex());
    if (auto parent = mirror.parent_path(); !parent.empty() && !path_exists(parent))
        if (auto r = make_dirs(parent); !r) return std::unexpected(r.error());
    // Done before any copy, because the CA's private key is about to go into this folder.
    if (auto r = ensure_private_dir(mirror); !r)
        return fail("The certificate folder cannot be made private: " + r.error().message);

    // The CA certificate is required, so a store without one fails here. The key and the domains
    // folder are copied only if present. The mirror uses the shorter names ca.crt and ca.key.
    if (auto r = copy_file_to(certs_dir / "ca" / "pondwisp-ca.crt", mirror / "ca.crt"); !r)
        return std::unexpected(r.error());
    if (fs::path key = certs_dir / "ca" / "pondwisp-ca.key"; path_exists(key))
        if (auto r = copy_file_to(key, mirror / "ca.key", 0600); !r) return std::unexpected(r.error());
    if (fs::path domains = certs_dir / "domains"; path_exists(domains))
        if (auto r = copy_dir_recursive(domains, mirror / "domains"); !r) return std::unexpected(r.error());
    return mirror;
}

// Copies the files of the store, not the service's memory: after a loaded CA the mirror holds the
// stored certificate, while ca_pem() gives the rebuilt one.
Result<fs::path> write_certs_for_daemon(const CertService& service) {
    return write_certs_to(service.certs_dir(), service.config().mirror_dir);
}

}  // namespace pw
