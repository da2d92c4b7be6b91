/*
 * Installs the privileged helper and its launch daemon by generating a bash script and running it
 * once as root through osascript. Setup counts as done when the installed helper and its property
 * list both exist; otherwise the script text is built, written to a temporary file, run behind the
 * administrator prompt and deleted. Paths pass through several languages on the way, so each gets
 * the escaping of the place it lands in: shell words, XML text or an AppleScript string. The root
 * prefix goes in front of the system paths in both the script and the completion check, so the two
 * must use the same configuration.
 */
#include "setup/system_setup.hpp"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/owned_files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace pw {
namespace {

spdlog::logger& log() {
    static auto& l = logger(log_targets::kSystemSetup);
    return l;
}

constexpr std::string_view kOldResolvers[] = {"/etc/resolver/test", "/etc/resolver/zolva", "/etc/resolver/localhost"};
// The order matters: the script unloads each label but deletes the property lists of the first
// kOldPlistsRemoved only, so the unload-only label has to stay last.
constexpr std::string_view kOldDaemons[] = {"com.pondwisp.devproxy", "com.zolva.devproxy", "com.murlow.helper",
                                            "com.murlow.proxy", "com.zolva.helper"};
constexpr std::size_t kOldPlistsRemoved = 4;  // com.zolva.helper is unloaded only
constexpr std::string_view kDaemonDir = "/Library/LaunchDaemons";
constexpr std::string_view kHelperLog = "/tmp/pondwisp-helper.log";
constexpr std::string_view kHelperErr = "/tmp/pondwisp-helper.err";

bool is_plain_word(std::string_view s) {
    // An empty word must be quoted, or it would vanish from the command line.
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                  c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == ',' || c == '@' || c == '%';
        if (!ok) return false;
    }
    return true;
}

// Enough for text between tags, which is where plist_text uses it; quotes are not escaped, so the
// result does not suit attribute values.
std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// The script's paths: the root prefix in front, quoted only when the result needs it.
struct Paths {
    // Held by reference: the configuration must outlive this object.
    const SystemSetupConfig& cfg;
    // Plain concatenation, because joining with std::filesystem would drop the prefix in front of
    // an absolute path. The unquoted form is for XML and stat; shell text takes word() instead.
    [[nodiscard]] std::string raw(std::string_view p) const { return cfg.root_prefix + std::string(p); }
    [[nodiscard]] std::string word(std::string_view p) const {
        // With the prefix "/tmp/a b", "/usr/local/bin" becomes '/tmp/a b/usr/local/bin' in single
        // quotes; without the space it would stay bare.
        auto full = raw(p);
        return is_plain_word(full) ? full : shell_quote(full);
    }
    [[nodiscard]] std::string daemon(std::string_view label) const {
        return word(std::string(kDaemonDir) + "/" + std::string(label) + ".plist");
    }
};

std::string plist_text(const Paths& at) {
    // The paths are raw and XML-escaped, not shell-quoted: launchd takes them literally, so shell
    // quotes would become part of the file name.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>Label</key>\n"
           "\t<string>com.pondwisp.helper</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n"
           "\t\t<string>" + xml_escape(at.raw(kInstalledHelper)) + "</string>\n"
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "\t<key>KeepAlive</key>\n"
           "\t<true/>\n"
           "\t<key>StandardOutPath</key>\n"
           "\t<string>" + xml_escape(at.raw(kHelperLog)) + "</string>\n"
           "\t<key>StandardErrorPath</key>\n"
           "\t<string>" + xml_escape(at.raw(kHelperErr)) + "</string>\n"
           "</dict>\n"
           "</plist>\n";
}

bool exists_following_links(const std::string& path) {
    struct stat st{};
    // A dangling link counts as absent, and so does a path that stat cannot reach for another
    // reason.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

std::string SystemSetup::script(std::string_view helper_path, const SystemSetupConfig& config) {
    Paths at{config};
    const std::string helper = shell_quote(helper_path);
    const std::string installed = at.word(kInstalledHelper);
    const std::string plist = at.word(kHelperPlist);
    const std::string owner = "root:" + config.admin_group;

    // With set -e the first failing command ends the script with a non-zero status, which setup
    // reports; steps that may fail harmlessly therefore carry "|| true".
    std::string s = "#!/bin/bash\nset -e\n\n# Resolver files of earlier versions\n";
    for (auto r : kOldResolvers) s += "rm -f " + at.word(r) + " 2>/dev/null || true\n";
    s += "\n# Launch daemons of earlier versions\n";
    // Unloading comes before the deletion below because launchctl is given the property list's
    // path.
    for (auto d : kOldDaemons) s += "launchctl unload " + at.daemon(d) + " 2>/dev/null || true\n";
    for (std::size_t i = 0; i < kOldPlistsRemoved; ++i) s += "rm -f " + at.daemon(kOldDaemons[i]) + "\n";
    // lsof -t prints bare process ids, so the loop can hand each to kill; one that has exited
    // meanwhile is ignored.
    s += "\n# Free port 80 and stop running helpers\n"
         "for pid in $(lsof -t -i :80 -sTCP:LISTEN 2>/dev/null || true); do\n"
         "    kill -9 \"$pid\" 2>/dev/null || true\n"
         "done\n"
         "pkill -9 pondwisp-helper 2>/dev/null || true\n"
         "pkill -9 zolva-helper 2>/dev/null || true\n";
    s += "\n# Install the helper\n";
    // Removed first so that cp creates a new file instead of writing into the old one or through a
    // link.
    s += "rm -f " + installed + "\n";
    s += "mkdir -p " + at.word("/usr/local/bin") + "\n";
    // An empty helper path is quoted as '' and fails this test, so the copy is skipped while the
    // daemon is still written. The installed helper is then absent, and is_setup_complete stays
    // false.
    s += "if [ -f " + helper + " ]; then\n";
    s += "    cp " + helper + " " + installed + "\n";
    s += "    chmod 755 " + installed + "\n";
    s += "    chown " + owner + " " + installed + "\n";
    s += "fi\n";
    s += "\n# Launch daemon\n";
    if (config.create_daemon_dir) s += "mkdir -p " + at.word(kDaemonDir) + "\n";
    // The quoted 'EOF' stops bash from expanding "$" or backticks in the paths. plist_text ends
    // with a line break, which puts the closing EOF on a line of its own as the here-document
    // needs.
    s += "cat > " + plist + " << 'EOF'\n" + plist_text(at) + "EOF\n";
    s += "chmod 644 " + plist + "\n";
    s += "chown " + owner + " " + plist + "\n";
    // Loading comes last: launchd needs the finished file, and it rejects a daemon's property list
    // with the wrong owner or mode.
    s += "launchctl load " + plist + "\n";
    s += "\necho \"Setup complete!\"\n";
    return s;
}

std::string SystemSetup::osascript_statement(std::string_view script_path) {
    std::string command = "bash " + shell_quote(script_path);
    std::string escaped;
    for (char c : command) {
        // Second layer of quoting, for the AppleScript string around the shell command. The path
        // /tmp/it's is first '/tmp/it'\''s' and then '/tmp/it'\\''s', which AppleScript turns back
        // into the first form.
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return "do shell script \"" + escaped + "\" with administrator privileges";
}

bool SystemSetup::is_setup_complete(const SystemSetupConfig& config) {
    Paths at{config};
    return exists_following_links(at.raw(kInstalledHelper)) && exists_following_links(at.raw(kHelperPlist));
}

Result<void> SystemSetup::setup(const std::optional<std::filesystem::path>& resource_dir,
                                const SystemSetupConfig& config) {
    if (is_setup_complete(config)) {
        log().info("System already set up");
        return {};
    }
    log().info("Performing one-time system setup...");

    std::string helper_path;
    if (resource_dir) {
        std::error_code ec;
        // Made absolute so the script does not depend on the working directory of the shell that
        // osascript starts. A failure here only means that no helper is found.
        auto candidate = std::filesystem::absolute(*resource_dir / "pondwisp-helper", ec);
        if (!ec && exists_following_links(candidate.string())) helper_path = lossy_utf8(candidate.string());
    }
    if (helper_path.empty())
        log().warn("Helper binary not found, setup will create daemon but helper won't be installed");

    auto dir = config.script_dir.empty() ? user_temp_dir() : config.script_dir;
    auto file = write_private_temp_file(dir, "pondwisp-setup-", ".sh", script(helper_path, config));
    if (!file) return std::unexpected(file.error());

    // The result is examined only after the script file is deleted, so the file goes on failure
    // too.
    auto out = run_process({"osascript", "-e", osascript_statement(file->string())});
    ::unlink(file->c_str());
    if (!out) return std::unexpected(out.error());

    if (out->exit_code == 0) {
        log().info("System setup complete!");
        return {};
    }
    // Dismissing the administrator prompt also gives a non-zero exit; only osascript's error text
    // tells it from a script that failed.
    std::string err = lossy_utf8(out->stderr_text);
    if (err.find("canceled") != std::string::npos) return fail("Setup cancelled by user");
    return fail("Setup failed: " + err);
}

void ensure_setup_complete(const std::optional<std::filesystem::path>& resource_dir,
                           const SystemSetupConfig& config) {
    if (SystemSetup::is_setup_complete(config)) {
        std::fputs("System setup complete, daemon managed by LaunchDaemon\n", stdout);
        std::fflush(stdout);
        return;
    }
    std::fputs("First-time setup required...\n", stdout);
    // Flushed now because setup may block for a long time at the administrator prompt.
    std::fflush(stdout);
    // A failure is printed and not passed on, so the caller carries on without the helper.
    if (auto r = SystemSetup::setup(resource_dir, config); !r) {
        std::string line = "Setup failed: " + r.error().message + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace pw
