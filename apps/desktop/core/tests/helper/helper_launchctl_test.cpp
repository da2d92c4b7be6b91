// Test kind: integration
// The launchctl stand-in: load starts and keeps a program running, unload stops it.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/eventually.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pw::testing::eventually;
using pw::testing::stays;

namespace {

// The state letter sits two places after the closing parenthesis of the command name: in "123 (sh)
// S 1" the parenthesis is at index 7 and the S at 9. The search runs from the right because the
// name may itself hold a parenthesis. A killed process that nobody has reaped keeps its stat entry
// with state Z, so Z counts as dead.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A file that can't be opened reads as an empty string, so the polls below can start before the
// program has made its log.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pids the program wrote as "started <pid>" lines.
std::vector<pid_t> started(const fs::path& log) {
    std::vector<pid_t> pids;
    std::istringstream in(read_text(log));
    std::string word;
    pid_t pid;
    // Reading stops at the first pair whose second word is no number. A stray "oops" in the log
    // would do that, which is why the default plist sends stderr to another file.
    while (in >> word >> pid)
        if (word == "started") pids.push_back(pid);
    return pids;
}

class LaunchctlStandin : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp_.path();
        state = dir / "state";
        // The space checks that a path from the plist is used as one piece.
        log = dir / "out log.txt";
        plist = dir / "com.pondwisp.test.plist";
        write_plist("com.pondwisp.test", log.string(), (dir / "err.txt").string(), true);
    }
    // Runs after a failed ASSERT too, so a kept-alive program doesn't outlast its test. Where the
    // test has already unloaded the service this call fails, and its exit code is left unchecked.
    void TearDown() override {
        run({"unload", plist.string()});
    }

    // Replaces the plist at the same path. The values go in unescaped, so they must hold no & or
    // <. In the command, exec puts sleep in the shell's place under the same pid, so the pid
    // logged from $$ is the one to kill and watch.
    void write_plist(const std::string& label, const std::string& out, const std::string& err, bool keep_alive) {
        std::ofstream(plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             << "\t<key>Label</key>\n\t<string>" << label << "</string>\n"
                             << "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/bin/sh</string>\n"
                             << "\t\t<string>-c</string>\n"
                             << "\t\t<string>echo \"started $$\"; echo oops &gt;&amp;2; exec sleep 300</string>\n"
                             << "\t</array>\n\t<key>RunAtLoad</key>\n\t<true/>\n"
                             << "\t<key>KeepAlive</key>\n\t" << (keep_alive ? "<true/>" : "<false/>") << "\n"
                             << "\t<key>StandardOutPath</key>\n\t<string>" << out << "</string>\n"
                             << "\t<key>StandardErrorPath</key>\n\t<string>" << err << "</string>\n"
                             << "</dict>\n</plist>\n";
    }

    pw::ProcessOutput run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{PW_TOOLS_DIR "/launchctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        pw::ProcessOptions opts;
        // load and unload are separate processes, so both must be pointed at the same state
        // directory.
        opts.extra_env = {{"PONDWISP_LAUNCHCTL_DIR", state.string()}};
        auto out = pw::run_process(argv, opts);
        EXPECT_TRUE(out);
        return out ? *out : pw::ProcessOutput{};
    }

    pw::testing::TempDir tmp_{"pw-launchctl"};
    fs::path dir, state, log, plist;
};

}  // namespace

TEST_F(LaunchctlStandin, LoadKeepsTheProgramRunningUntilUnload) {
    auto r = run({"load", plist.string()});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    // ASSERT rather than EXPECT, because the next line indexes the list.
    ASSERT_TRUE(eventually([&] { return started(log).size() == 1; })) << read_text(log);
    pid_t first = started(log)[0];
    EXPECT_TRUE(alive(first));
    EXPECT_TRUE(eventually([&] { return read_text(dir / "err.txt") == "oops\n"; }));

    // Loading twice is no error, only a message. Had it started a second copy, the exact counts
    // further down would be off.
    auto again = run({"load", plist.string()});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.stderr_text, plist.string() + ": service already loaded\n");

    // Killed (as the set-up script's pkill does): started again.
    ::kill(first, SIGKILL);
    // The count reaches 2 only if the restart appends to the log; truncating it would leave one
    // line.
    ASSERT_TRUE(eventually([&] { return started(log).size() == 2; })) << read_text(log);
    pid_t second = started(log)[1];
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));

    auto u = run({"unload", plist.string()});
    EXPECT_EQ(u.exit_code, 0) << u.stderr_text;
    EXPECT_TRUE(eventually([&] { return !alive(second); }));

    auto u2 = run({"unload", plist.string()});
    EXPECT_EQ(u2.exit_code, 1);
    EXPECT_EQ(u2.stderr_text, "Could not find specified service\n");
    // Stopping by unload must not count as an end that calls for a restart.
    EXPECT_EQ(started(log).size(), 2u);
}

TEST_F(LaunchctlStandin, WithoutKeepAliveAnEndedProgramStaysEnded) {
    write_plist("com.pondwisp.once", log.string(), "", false);
    ASSERT_EQ(run({"load", plist.string()}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return started(log).size() == 1; }));
    ::kill(started(log)[0], SIGKILL);
    // Gives an unwanted restart 1.5 seconds to show; the check itself is the next line.
    stays([&] { return started(log).size() == 1; }, 1500ms);
    EXPECT_EQ(started(log).size(), 1u);
    // Unloading an unknown service exits with 1, as the test above shows, so 0 means the service
    // stayed registered after its program ended.
    EXPECT_EQ(run({"unload", plist.string()}).exit_code, 0) << "still loaded";
}

TEST_F(LaunchctlStandin, LogPathThroughALinkIsNotFollowed) {
    auto victim = dir / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir / "link.log");
    write_plist("com.pondwisp.link", (dir / "link.log").string(), "", true);
    ASSERT_EQ(run({"load", plist.string()}).exit_code, 0);
    // The program runs (with its output discarded) and the linked file is untouched.
    stays([&] { return read_text(victim) == "keep"; }, 500ms);
    // Comparing the whole text catches both truncation and an appended "started" line.
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_EQ(run({"unload", plist.string()}).exit_code, 0);
}

TEST_F(LaunchctlStandin, BadInputIsAClearError) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"load", (dir / "missing.plist").string()}, (dir / "missing.plist").string() + ": No such file or directory\n"},
        {{"start", "x"}, "usage: launchctl load|unload <property-list>\n"},
        {{}, "usage: launchctl load|unload <property-list>\n"},
    };
    for (auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.stderr_text, c.err);
    }
    // Well-formed, but the label would climb out of a directory if used as a file name. It gets
    // the same error as a missing one.
    std::ofstream(plist) << "<plist><dict><key>Label</key><string>../escape</string></dict></plist>";
    auto r = run({"load", plist.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, plist.string() + ": missing or unusable Label\n");
    // Fails earlier than the case above, before any label is looked for.
    std::ofstream(plist) << "not a plist";
    r = run({"load", plist.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_text, plist.string() + ": invalid property list: no <dict> in property list\n");
}
