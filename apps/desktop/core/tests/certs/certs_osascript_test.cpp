// Test kind: integration
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Checks the program that stands in for macOS's osascript and accepts just one form of script, a
// shell command to be run with administrator privileges. The tests wrap a command in that form
// with admin(), run the program found through the tools directory and look at its exit code and
// output. The mode is passed in the child's environment alone, so one test's choice cannot leak
// into the next. Where a command must not run, it is a touch of a marker file whose absence is
// then checked.
pw::ProcessOutput osascript(std::vector<std::string> args, std::string admin_mode = "") {
    pw::set_tools_dir(fs::path(PW_TOOLS_DIR));
    std::vector<std::string> argv{"osascript"};
    argv.insert(argv.end(), args.begin(), args.end());
    pw::ProcessOptions opts;
    opts.extra_env.emplace_back("PONDWISP_OSASCRIPT_ADMIN", admin_mode);
    auto r = pw::run_process(argv, opts);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : pw::ProcessOutput{};
}

// The body is inserted as it is, so quotes and backslashes in it must already be escaped for an
// AppleScript string.
std::string admin(const std::string& body) { return "do shell script \"" + body + "\" with administrator privileges"; }

}  // namespace

TEST(OsascriptStandin, RunsTheCommandAndPrintsItsOutput) {
    // An empty mode has to behave like "direct".
    for (std::string mode : {"", "direct"}) {
        auto out = osascript({"-e", admin("echo hello; echo there")}, mode);
        EXPECT_EQ(out.exit_code, 0);
        EXPECT_EQ(out.stdout_text, "hello\nthere\n");
        EXPECT_EQ(out.stderr_text, "");
    }
}

// The script's escapes are undone before the shell sees the command, which becomes printf '%s|%s'
// "a b" 'back\slash'. The printf prints no newline, yet the output ends in one.
TEST(OsascriptStandin, UndoesStringEscapes) {
    auto out = osascript({"-e", admin(R"(printf '%s|%s' \"a b\" 'back\\slash')")});
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "a b|back\\slash\n");
}

TEST(OsascriptStandin, OwnDirectoryComesFirstOnPath) {
    auto out = osascript({"-e", admin("command -v osascript")});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.stdout_text, (fs::path(PW_TOOLS_DIR) / "osascript").string() + "\n");
}

// The command's exit code 3 appears only in the message, while osascript itself exits with 1.
TEST(OsascriptStandin, FailedCommandReportsItsStandardError) {
    auto out = osascript({"-e", admin("echo partial; echo boom >&2; exit 3")});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.stderr_text.find("execution error: boom (3)\n"), std::string::npos) << out.stderr_text;
}

TEST(OsascriptStandin, CancelAndDenyRunNothing) {
    pw::testing::TempDir dir{"pw-certs-osa"};
    auto marker = dir / "ran";
    const struct {
        std::string mode, text;
    } cases[] = {
        {"cancel", "User canceled. (-128)"},
        {"deny", "(-60007)"},
    };
    for (const auto& c : cases) {
        auto out = osascript({"-e", admin("touch '" + marker.string() + "'")}, c.mode);
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_NE(out.stderr_text.find(c.text), std::string::npos) << out.stderr_text;
        EXPECT_FALSE(fs::exists(marker));
    }
}

// The near misses matter most: a script without the privileges clause, one joined from two
// strings, two -e options, and a body ending in a backslash, which escapes the closing quote so
// that the string does not end there.
TEST(OsascriptStandin, RefusesAnythingButOneAdminShellScript) {
    pw::testing::TempDir dir{"pw-certs-osa"};
    auto marker = dir / "ran";
    auto touch = "touch '" + marker.string() + "'";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-e"},
        {"-l", "JavaScript", "-e", admin(touch)},
        {"-e", "do shell script \"" + touch + "\""},
        {"-e", "display dialog \"hi\""},
        {"-e", "do shell script \"a\" & \"" + touch + "\" with administrator privileges"},
        {"-e", admin(touch + "\\")},
        {"-e", admin(touch), "-e", admin(touch)},
    };
    for (const auto& args : cases) {
        auto out = osascript(args);
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_FALSE(out.stderr_text.empty());
        EXPECT_FALSE(fs::exists(marker));
    }
}
