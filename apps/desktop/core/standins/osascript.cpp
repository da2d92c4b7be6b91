// osascript for Linux: runs one `do shell script "..." with administrator privileges`
// statement with root rights (directly when already root, else through pkexec) and answers
// the way the macOS tool does: the command's output on standard output, a dismissed
// password prompt as "User canceled. (-128)", a failed command with its standard error.
//
// PONDWISP_OSASCRIPT_ADMIN (tests): "direct" runs the command as the current user, "cancel"
// acts as a dismissed prompt, "deny" as a refused password; nothing is run for the last two.
//
// The command finds this program's own directory first on PATH, so the other stand-ins
// (security, launchctl) answer for the system programs inside it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "support/process.hpp"

namespace {

constexpr std::string_view kPrefix = "do shell script \"";
constexpr std::string_view kSuffix = "\" with administrator privileges";

// The shell command of the statement, with AppleScript string escapes undone.
std::optional<std::string> parse_statement(std::string_view s) {
    if (s.size() < kPrefix.size() + kSuffix.size() || !s.starts_with(kPrefix) || !s.ends_with(kSuffix))
        return std::nullopt;
    std::string_view body = s.substr(kPrefix.size(), s.size() - kPrefix.size() - kSuffix.size());
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '"') return std::nullopt;  // an unescaped quote ends the literal early
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == body.size()) return std::nullopt;
        switch (body[i]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

std::string trim_line_ends(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

int execution_error(std::size_t script_len, const std::string& message, int code) {
    std::fprintf(stderr, "0:%zu: execution error: %s (%d)\n", script_len, message.c_str(), code);
    return 1;
}

std::string own_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "-e") {
        std::fprintf(stderr, "usage: osascript -e 'do shell script \"<command>\" with administrator privileges'\n");
        return 1;
    }
    std::string_view statement = argv[2];
    auto command = parse_statement(statement);
    if (!command) {
        std::fprintf(stderr, "0:%zu: syntax error: only do shell script \"...\" with administrator privileges "
                     "is supported (-2741)\n", statement.size());
        return 1;
    }

    const char* mode_env = std::getenv("PONDWISP_OSASCRIPT_ADMIN");
    std::string mode = mode_env ? mode_env : "";
    if (mode == "cancel") return execution_error(statement.size(), "User canceled.", -128);
    if (mode == "deny") return execution_error(statement.size(), "The administrator user name or password was incorrect.", -60007);

    std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    if (auto dir = own_dir(); !dir.empty()) path = dir + ":" + path;

    std::vector<std::string> run;
    pw::ProcessOptions opts;
    bool via_pkexec = mode != "direct" && ::geteuid() != 0;
    if (via_pkexec) {
        // pkexec clears the environment; hand PATH on explicitly.
        run = {"pkexec", "/usr/bin/env", "PATH=" + path, "/bin/sh", "-c", *command};
    } else {
        const char* cur = std::getenv("PATH");
        if (cur && *cur) path += std::string(":") + cur;
        opts.extra_env.emplace_back("PATH", path);
        run = {"/bin/sh", "-c", *command};
    }

    auto out = pw::run_process(run, opts);
    if (!out) return execution_error(statement.size(), out.error().message, 1);
    if (via_pkexec && out->exit_code == 126) return execution_error(statement.size(), "User canceled.", -128);
    if (via_pkexec && out->exit_code == 127 && out->stderr_text.find("Not authorized") != std::string::npos)
        return execution_error(statement.size(), "The administrator user name or password was incorrect.", -60007);
    if (out->exit_code != 0) {
        int code = out->exit_code < 0 ? 128 + out->term_signal : out->exit_code;
        return execution_error(statement.size(), trim_line_ends(out->stderr_text), code);
    }
    std::string result = trim_line_ends(out->stdout_text);
    if (!result.empty()) std::printf("%s\n", result.c_str());
    return 0;
}
