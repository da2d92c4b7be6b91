// The set-up script text, the osascript statement, the completeness check and the outcomes
// of a run, against stand-in osascript programs in a test tools directory.
#include "setup/system_setup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using pw::SystemSetup;
using pw::SystemSetupConfig;

namespace {

using pw::testing::TempDir;

// The full script for an empty prefix and the macOS settings. Other tests derive their expected
// text from it by replacement, so the quoted helper path, the root:wheel owner and the "# Launch
// daemon" heading must keep their exact spelling, or those replacements match nothing. The tabs in
// the plist are part of the comparison.
const char* const kGoldenMac = R"GOLDEN(#!/bin/bash
set -e

# Resolver files of earlier versions
rm -f /etc/resolver/test 2>/dev/null || true
rm -f /etc/resolver/zolva 2>/dev/null || true
rm -f /etc/resolver/localhost 2>/dev/null || true

# Launch daemons of earlier versions
launchctl unload /Library/LaunchDaemons/com.pondwisp.devproxy.plist 2>/dev/null || true
launchctl unload /Library/LaunchDaemons/com.zolva.devproxy.plist 2>/dev/null || true
launchctl unload /Library/LaunchDaemons/com.murlow.helper.plist 2>/dev/null || true
launchctl unload /Library/LaunchDaemons/com.murlow.proxy.plist 2>/dev/null || true
launchctl unload /Library/LaunchDaemons/com.zolva.helper.plist 2>/dev/null || true
rm -f /Library/LaunchDaemons/com.pondwisp.devproxy.plist
rm -f /Library/LaunchDaemons/com.zolva.devproxy.plist
rm -f /Library/LaunchDaemons/com.murlow.helper.plist
rm -f /Library/LaunchDaemons/com.murlow.proxy.plist

# Free port 80 and stop running helpers
for pid in $(lsof -t -i :80 -sTCP:LISTEN 2>/dev/null || true); do
    kill -9 "$pid" 2>/dev/null || true
done
pkill -9 pondwisp-helper 2>/dev/null || true
pkill -9 zolva-helper 2>/dev/null || true

# Install the helper
rm -f /usr/local/bin/pondwisp-helper
mkdir -p /usr/local/bin
if [ -f '/Applications/PondWisp.app/Contents/Resources/pondwisp-helper' ]; then
    cp '/Applications/PondWisp.app/Contents/Resources/pondwisp-helper' /usr/local/bin/pondwisp-helper
    chmod 755 /usr/local/bin/pondwisp-helper
    chown root:wheel /usr/local/bin/pondwisp-helper
fi

# Launch daemon
cat > /Library/LaunchDaemons/com.pondwisp.helper.plist << 'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.pondwisp.helper</string>
	<key>ProgramArguments</key>
	<array>
		<string>/usr/local/bin/pondwisp-helper</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
	<key>KeepAlive</key>
	<true/>
	<key>StandardOutPath</key>
	<string>/tmp/pondwisp-helper.log</string>
	<key>StandardErrorPath</key>
	<string>/tmp/pondwisp-helper.err</string>
</dict>
</plist>
EOF
chmod 644 /Library/LaunchDaemons/com.pondwisp.helper.plist
chown root:wheel /Library/LaunchDaemons/com.pondwisp.helper.plist
launchctl load /Library/LaunchDaemons/com.pondwisp.helper.plist

echo "Setup complete!"
)GOLDEN";

// Sets both platform-dependent fields by hand, so the golden comparison does not depend on the
// system the tests run on.
SystemSetupConfig mac_layout() {
    SystemSetupConfig c;
    c.admin_group = "wheel";
    c.create_daemon_dir = false;
    return c;
}

// Replaces every occurrence of a non-empty `from`.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern, as
    // a tricky path might, is not replaced again and the loop ends.
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// What bash makes of `words` (printf %s of each, NUL-separated).
std::vector<std::string> bash_words(const std::string& words) {
    // The words are pasted in unquoted on purpose, since bash's own parsing is what is being
    // tested. printf repeats its format for each word, and an argument cannot contain NUL, so the
    // separator cannot be confused with content, even with line breaks in a word.
    auto out = pw::run_process({"/bin/bash", "-c", "printf '%s\\0' " + words});
    EXPECT_TRUE(out && out->exit_code == 0);
    std::vector<std::string> result;
    std::string cur;
    // If bash could not be started the loop runs over empty text and the result is an empty list,
    // which the callers' size check then reports.
    for (char c : out ? out->stdout_text : std::string()) {
        if (c == '\0') {
            result.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return result;
}

// Paths that go wrong under careless quoting: a space splits words, an apostrophe ends single
// quotes, dollar signs and backticks expand inside double quotes, and a line break ends a command.
// The last one mixes these with backslashes, pattern characters and command separators.
const std::string kTrickyPaths[] = {
    "/Applications/Pond Wisp.app/Contents/Resources/pondwisp-helper",
    "/Users/o'brien/Apps/pondwisp-helper",
    "/tmp/$HOME/${PATH}/pondwisp-helper",
    "/tmp/`touch /tmp/pwned`/pondwisp-helper",
    "/tmp/line\nbreak/pondwisp-helper",
    "/tmp/all of it: ' \" $x `id` \\ \n;|&*?[]/pondwisp-helper",
};

// Defaults to mode 0600. The stream is closed at the end of its statement, so the text is on its
// way before the mode changes.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

// A missing file reads as empty text, so a comparison with expected content fails instead of
// throwing.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SystemSetupScript, MatchesTheGoldenCopy) {
    EXPECT_EQ(SystemSetup::script("/Applications/PondWisp.app/Contents/Resources/pondwisp-helper", mac_layout()),
              kGoldenMac);
}

TEST(SystemSetupScript, HelperPathIsOneLiteralWordWhateverItHolds) {
    for (const auto& path : kTrickyPaths) {
        auto script = SystemSetup::script(path, mac_layout());
        // The expected text is built with the same quoting function that the script uses, so that
        // comparison proves only the placement; running the word through bash below proves the
        // quoting itself.
        auto quoted = pw::shell_quote(path);
        // Only the inserted word differs from the golden copy.
        EXPECT_EQ(script, replace_all(kGoldenMac, "'/Applications/PondWisp.app/Contents/Resources/pondwisp-helper'", quoted))
            << path;
        auto words = bash_words(quoted);
        // Checked before words[0] is read, as a path that was split or lost would give another
        // count.
        ASSERT_EQ(words.size(), 1u) << path;
        EXPECT_EQ(words[0], path);
    }
    // Inside single quotes nothing can be escaped, so an apostrophe closes the quotes, adds an
    // escaped one and opens them again: o'brien becomes 'o'\''brien'.
    EXPECT_EQ(pw::shell_quote("/a b/o'brien"), "'/a b/o'\\''brien'");
    // The backtick path would create this file if bash had run its contents while the words were
    // expanded above.
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
}

TEST(SystemSetupScript, EmptyHelperPathTestsAnEmptyWord) {
    // An empty path stands for no shipped helper. Quoted it is still one word, and the -f test on
    // it is false, so the copy is skipped at run time.
    auto script = SystemSetup::script("", mac_layout());
    EXPECT_NE(script.find("if [ -f '' ]; then\n    cp '' /usr/local/bin/pondwisp-helper\n"), std::string::npos);
}

TEST(SystemSetupScript, LinuxLayoutAndRootPrefix) {
    SystemSetupConfig linux_layout;  // the defaults of this platform
    EXPECT_EQ(linux_layout.admin_group, "root");
    EXPECT_TRUE(linux_layout.create_daemon_dir);
    auto script = SystemSetup::script("/opt/pondwisp/pondwisp-helper", linux_layout);
    auto expected = replace_all(kGoldenMac, "root:wheel", "root:root");
    expected = replace_all(expected, "'/Applications/PondWisp.app/Contents/Resources/pondwisp-helper'",
                           "'/opt/pondwisp/pondwisp-helper'");
    // The daemon folder may be absent here, so a mkdir goes in directly before the plist is
    // written.
    expected = replace_all(expected, "# Launch daemon\ncat", "# Launch daemon\nmkdir -p /Library/LaunchDaemons\ncat");
    EXPECT_EQ(script, expected);

    // A prefix goes in front of every absolute path, quoted when it needs it.
    SystemSetupConfig prefixed;
    prefixed.root_prefix = "/tmp/test root";
    auto p = SystemSetup::script("/opt/pondwisp/pondwisp-helper", prefixed);
    for (const char* path : {"/etc/resolver/", "/Library/LaunchDaemons/", "/usr/local/bin", "/tmp/pondwisp-helper."}) {
        // Counts each occurrence of the path and those directly preceded by the prefix; equal
        // counts mean that none was left without it.
        std::size_t plain = 0, in_prefix = 0;
        // Advancing by one character is enough, as the match just found begins before the next
        // search position.
        for (auto pos = p.find(path); pos != std::string::npos; pos = p.find(path, pos + 1)) {
            ++plain;
            // "/tmp/test root" is 14 characters long. The check that pos is at least 14 keeps the
            // unsigned subtraction from wrapping around near the start of the script.
            if (pos >= 14 && p.compare(pos - 14, 14, "/tmp/test root") == 0) ++in_prefix;
        }
        // Without this a path missing from the script altogether would pass as 0 equal to 0.
        EXPECT_GT(plain, 0u) << path;
        EXPECT_EQ(plain, in_prefix) << path;
    }
    // The space forces quotes around the whole path in shell commands, whereas inside the plist
    // the prefix stands bare, because quotes there would become part of the value.
    EXPECT_NE(p.find("rm -f '/tmp/test root/usr/local/bin/pondwisp-helper'\n"), std::string::npos);
    EXPECT_NE(p.find("<string>/tmp/test root/usr/local/bin/pondwisp-helper</string>"), std::string::npos);
    EXPECT_NE(p.find("launchctl load '/tmp/test root/Library/LaunchDaemons/com.pondwisp.helper.plist'\n"),
              std::string::npos);
}

TEST(SystemSetupStatement, QuotesThePathForTheShellInsideTheAppleScriptString) {
    // A plain path passes through both layers with only the single quotes added.
    EXPECT_EQ(SystemSetup::osascript_statement("/tmp/pondwisp-setup-Ab12Cd34Ef.sh"),
              "do shell script \"bash '/tmp/pondwisp-setup-Ab12Cd34Ef.sh'\" with administrator privileges");
    // The shell layer comes first and turns the apostrophe into '\''. The AppleScript layer then
    // puts a backslash before the double quote and doubles every backslash, including the one the
    // shell layer had just added, which gives '\\''.
    EXPECT_EQ(SystemSetup::osascript_statement("/tmp/a\"b\\c'd"),
              "do shell script \"bash '/tmp/a\\\"b\\\\c'\\\\''d'\" with administrator privileges");

    const std::string prefix = "do shell script \"";
    const std::string suffix = "\" with administrator privileges";
    for (const auto& path : kTrickyPaths) {
        auto st = SystemSetup::osascript_statement(path);
        // Both ends must match before the substring below is taken, since its length is the total
        // minus the two.
        ASSERT_TRUE(st.starts_with(prefix) && st.ends_with(suffix));
        // Undo the AppleScript string escapes, as AppleScript does.
        std::string body = st.substr(prefix.size(), st.size() - prefix.size() - suffix.size());
        std::string command;
        // A backslash makes the next character literal, so a line break written as backslash and n
        // would come back as the letter n and fail the comparison; it has to stand in the
        // statement as a real line break.
        for (std::size_t i = 0; i < body.size(); ++i) {
            ASSERT_NE(body[i], '"') << "an unescaped quote would end the string: " << st;
            if (body[i] == '\\') ++i;
            command += body[i];
        }
        ASSERT_TRUE(command.starts_with("bash "));
        // Drops the 5 characters of "bash ", leaving the quoted path for bash to parse back into a
        // single word.
        auto words = bash_words(command.substr(5));
        ASSERT_EQ(words.size(), 1u) << st;
        EXPECT_EQ(words[0], path);
    }
}

TEST(SystemSetupComplete, NeedsBothFilesFollowingLinks) {
    TempDir root;
    SystemSetupConfig cfg;
    cfg.root_prefix = root.path().string();
    auto helper = root.path() / "usr/local/bin/pondwisp-helper";
    auto plist = root.path() / "Library/LaunchDaemons/com.pondwisp.helper.plist";
    fs::create_directories(helper.parent_path());
    fs::create_directories(plist.parent_path());
    // remove deletes a link itself, not its target, so a dangling helper link is cleared too and
    // cannot leak into the next case. A file that is not there is no error.
    auto clear = [&] {
        fs::remove(helper);
        fs::remove(plist);
    };
    // Each file alone is not enough. A dangling link exists as a directory entry but leads to no
    // file, so it counts as missing, while a link to a real file counts as present.
    struct Case {
        const char* name;
        std::function<void()> make;
        bool complete;
    } cases[] = {
        {"none", [] {}, false},
        {"helper only", [&] { write_file(helper, "x"); }, false},
        {"plist only", [&] { write_file(plist, "x"); }, false},
        {"both", [&] { write_file(helper, "x"); write_file(plist, "x"); }, true},
        {"helper a dangling link",
         [&] {
             fs::create_symlink(root.path() / "missing", helper);
             write_file(plist, "x");
         },
         false},
        {"helper a link to a file",
         [&] {
             write_file(root.path() / "real", "x");
             fs::create_symlink(root.path() / "real", helper);
             write_file(plist, "x");
         },
         true},
    };
    for (auto& c : cases) {
        // Runs before each case, as the files of the previous one would otherwise still be there.
        clear();
        c.make();
        EXPECT_EQ(SystemSetup::is_setup_complete(cfg), c.complete) << c.name;
    }
}

// Runs setup against an osascript stand-in that records what it saw and answers as told.
class SystemSetupRun : public ::testing::Test {
protected:
    // The root is only named, not created, so the setup starts out incomplete.
    void SetUp() override {
        cfg.root_prefix = (dir.path() / "root").string();
        cfg.script_dir = dir.path() / "scripts";
        fs::create_directories(cfg.script_dir);
        fs::create_directories(dir.path() / "tools");
    }

    // The stand-in copies the script file's mode and text and the statement to `seen/`.
    void fake_osascript(const std::string& answer) {
        // The answer is appended last and decides the error text and exit status that setup sees.
        // Recording has to come before it, because the script file is gone once setup has
        // returned.
        auto seen = dir.path() / "seen";
        fs::create_directories(seen);
        // The statement arrives as the second argument. sed cuts the script's path out from
        // between the single quotes without undoing any escapes, so this works only while the
        // script folder's path needs none.
        write_file(dir.path() / "tools/osascript",
                   "#!/bin/bash\n"
                   "printf '%s' \"$2\" > '" + (seen / "statement").string() + "'\n"
                   "f=$(printf '%s' \"$2\" | sed -n \"s/^do shell script \\\"bash '\\(.*\\)'\\\" with administrator privileges$/\\1/p\")\n"
                   "stat -c '%a %u' \"$f\" > '" + (seen / "mode").string() + "'\n"
                   "cp \"$f\" '" + (seen / "script").string() + "'\n" + answer,
                   fs::perms::owner_all);
    }

    [[nodiscard]] bool scripts_dir_empty() const { return fs::is_empty(cfg.script_dir); }
    std::string seen(const char* name) { return read_text(dir.path() / "seen" / name); }

    // Comes first because the tools directory below is built from it, and is destroyed last for
    // the same reason.
    TempDir dir;
    SystemSetupConfig cfg;
    // Set before SetUp creates the folder, so it holds a path that becomes usable only later.
    pw::testing::ScopedToolsDir tools{dir.path() / "tools"};
    pw::testing::ScopedEnv env;
};

TEST_F(SystemSetupRun, OutcomesOfTheRun) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> error;  // nullopt: success
    } cases[] = {
        {"success", "echo 'Setup complete!'\nexit 0\n", std::nullopt},
        {"cancelled", "echo '0:71: execution error: User canceled. (-128)' >&2\nexit 1\n", "Setup cancelled by user"},
        {"command failed", "printf 'mkdir: cannot create directory: File exists\\nsecond line\\n' >&2\nexit 1\n",
         "Setup failed: mkdir: cannot create directory: File exists\nsecond line\n"},
        {"failed without text", "exit 3\n", "Setup failed: "},
    };
    for (auto& c : cases) {
        // Rewritten for each case, so the same fixture gives a different outcome every time.
        fake_osascript(c.answer);
        auto r = SystemSetup::setup(std::nullopt, cfg);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, *c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
        }
        // The script will run with administrator rights, so it must be readable and writable by
        // its owner alone and belong to the calling user.
        EXPECT_EQ(seen("mode"), "600 " + std::to_string(::geteuid()) + "\n") << c.name;
        // With no resource directory the script must equal the one for an empty helper path.
        EXPECT_EQ(seen("script"), SystemSetup::script("", cfg)) << c.name;
        // Only the fixed part of the file name is compared, as the rest is not known beforehand.
        EXPECT_TRUE(seen("statement").starts_with("do shell script \"bash '" + cfg.script_dir.string() + "/pondwisp-setup-"))
            << seen("statement");
        EXPECT_TRUE(scripts_dir_empty()) << c.name << ": the script file is removed";
    }
}

TEST_F(SystemSetupRun, MissingOsascriptIsItsSpawnError) {
    // No osascript was placed in the tools folder, and PATH now names a folder that does not
    // exist, so the program cannot be found in either place.
    env.set("PATH", (dir.path() / "empty").string());
    auto r = SystemSetup::setup(std::nullopt, cfg);
    ASSERT_FALSE(r);
    // Error 2 is ENOENT. The text carries no "Setup failed: " prefix here, because the program was
    // never started.
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Returns nothing, so its outcome can only be seen in the output: the announcement goes to
    // standard output and the error to standard error, where the prefix is added.
    pw::ensure_setup_complete(std::nullopt, cfg);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Setup failed: No such file or directory (os error 2)\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "First-time setup required...\n");
    EXPECT_TRUE(scripts_dir_empty());
}

TEST_F(SystemSetupRun, UnwritableScriptDirectoryIsAnError) {
    fake_osascript("exit 0\n");
    cfg.script_dir = dir.path() / "no-such-dir";
    auto r = SystemSetup::setup(std::nullopt, cfg);
    ASSERT_FALSE(r);
    // The message has to name the file that could not be created as well as the system's reason.
    EXPECT_NE(r.error().message.find("no-such-dir/pondwisp-setup-"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;
    EXPECT_FALSE(fs::exists(dir.path() / "seen/statement")) << "nothing was run";
}

TEST_F(SystemSetupRun, HelperFoundInTheResourceDirectoryGoesIntoTheScript) {
    fake_osascript("exit 0\n");
    // The folder name has a space, quotes and a dollar sign, so the path must reach the script
    // through the same quoting as any other.
    auto res = dir.path() / "Res ources 'q' $x";
    write_file(res / "pondwisp-helper", "binary");
    ASSERT_TRUE(SystemSetup::setup(res, cfg));
    // setup is given the directory and must append the helper's file name itself.
    EXPECT_EQ(seen("script"), SystemSetup::script((res / "pondwisp-helper").string(), cfg));

    // A relative resource directory is made absolute: the script runs elsewhere.
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    auto r = SystemSetup::setup(fs::path("Res ources 'q' $x"), cfg);
    // Restored before the result is checked, since a failed ASSERT returns at once and would leave
    // later tests in the temporary folder.
    fs::current_path(cwd);
    ASSERT_TRUE(r);
    EXPECT_EQ(seen("script"), SystemSetup::script((res / "pondwisp-helper").string(), cfg));

    // Not there: the empty path.
    ASSERT_TRUE(SystemSetup::setup(dir.path() / "elsewhere", cfg));
    // A helper that is not found is no error; the script is still run, with its copy step
    // disabled.
    EXPECT_EQ(seen("script"), SystemSetup::script("", cfg));
}

TEST_F(SystemSetupRun, AlreadyCompleteRunsNothing) {
    fake_osascript("exit 0\n");
    write_file(fs::path(cfg.root_prefix) / "usr/local/bin/pondwisp-helper", "x");
    write_file(fs::path(cfg.root_prefix) / "Library/LaunchDaemons/com.pondwisp.helper.plist", "x");
    EXPECT_TRUE(SystemSetup::setup(std::nullopt, cfg));
    EXPECT_FALSE(fs::exists(dir.path() / "seen/statement"));
}

TEST_F(SystemSetupRun, EnsurePrintsTheOutcome) {
    // In the last case setup's own message is "Setup failed: boom" with the line end from echo;
    // printing it adds the prefix again and one more line end, hence the doubled words and the
    // empty line. Success prints nothing beyond the announcement.
    struct Case {
        const char* name;
        bool complete;
        std::string answer;
        std::string out, err;
    } cases[] = {
        {"complete", true, "exit 0\n", "System setup complete, daemon managed by LaunchDaemon\n", ""},
        {"success", false, "exit 0\n", "First-time setup required...\n", ""},
        {"cancelled", false, "echo 'execution error: User canceled. (-128)' >&2\nexit 1\n",
         "First-time setup required...\n", "Setup failed: Setup cancelled by user\n"},
        {"failed", false, "echo 'boom' >&2\nexit 1\n", "First-time setup required...\n",
         "Setup failed: Setup failed: boom\n\n"},
    };
    auto helper = fs::path(cfg.root_prefix) / "usr/local/bin/pondwisp-helper";
    auto plist = fs::path(cfg.root_prefix) / "Library/LaunchDaemons/com.pondwisp.helper.plist";
    for (auto& c : cases) {
        // The overload with an error code does not throw, which matters in the first pass, when
        // the folders under the root have not been created.
        std::error_code ec;
        fs::remove(helper, ec);
        fs::remove(plist, ec);
        // Only this case has both files, so it alone takes the path on which osascript is not
        // started.
        if (c.complete) {
            write_file(helper, "x");
            write_file(plist, "x");
        }
        fake_osascript(c.answer);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        pw::ensure_setup_complete(std::nullopt, cfg);
        auto err = ::testing::internal::GetCapturedStderr();
        auto out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
    }
}
