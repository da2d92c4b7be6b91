// Test kind: integration
// The whole set-up script run for real through the osascript stand-in, under a temporary
// root, with recording stand-ins for launchctl, lsof and pkill.
#include "setup/system_setup.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using pw::SystemSetup;

namespace {

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed and flushed at the end of its statement, before the mode is
// set. Setting the mode explicitly makes it independent of the umask.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, mode);
}

class SetupScriptRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp_.path();
        root = dir / "root";
        tools = dir / "tools";
        record = dir / "calls.txt";
        fs::create_directories(root);
        fs::create_directories(dir / "scripts");
        cfg.root_prefix = root.string();
        cfg.script_dir = dir / "scripts";
        // The osascript stand-in puts its own directory first on the script's PATH.
        fs::create_directories(tools);
        fs::copy_file(PW_TOOLS_DIR "/osascript", tools / "osascript");
        fs::permissions(tools / "osascript", fs::perms(0755));
        for (const char* name : {"launchctl", "lsof", "pkill"}) stub(name, "");
        tools_dir.emplace(tools);
        env.unset("PONDWISP_OSASCRIPT_ADMIN");
    }
    void TearDown() override {
        // The check matters because kill with -1 signals every process the caller may signal. A
        // positive value means the test ended before it reaped the child.
        if (victim > 0) {
            ::kill(victim, SIGKILL);
            int st;
            ::waitpid(victim, &st, 0);
        }
    }

    // A stand-in that appends its name and arguments to the record, then runs `body`.
    void stub(const std::string& name, const std::string& body) {
        // Writes the name, then each argument after a space, then a line end, so one call becomes
        // one line such as "pkill -9 zolva-helper".
        write_file(tools / name,
                   "#!/bin/bash\nprintf '%s' '" + name + "' >> '" + record.string() + "'\n"
                   "printf ' %s' \"$@\" >> '" + record.string() + "'\necho >> '" + record.string() + "'\n" + body,
                   fs::perms(0755));
    }

    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream in(read_text(record));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // Declared first and so destroyed last, after the members that refer to paths inside it.
    pw::testing::TempDir tmp_{"pw-setup-run"};
    fs::path dir, root, tools, record;
    pw::SystemSetupConfig cfg;
    // -1 means there is no child to clean up.
    pid_t victim = -1;
    pw::testing::ScopedEnv env;
    // Optional because it can only be set up once SetUp has created and filled the tools folder.
    std::optional<pw::testing::ScopedToolsDir> tools_dir;
};

}  // namespace

TEST_F(SetupScriptRun, InstallsTheHelperAndTheDaemonClearingEarlierVersions) {
    // Left by earlier versions.
    for (const char* r : {"test", "zolva", "localhost"}) write_file(root / "etc/resolver" / r, "nameserver 127.0.0.1\n");
    for (const char* d : {"com.pondwisp.devproxy", "com.zolva.devproxy", "com.murlow.helper", "com.murlow.proxy",
                          "com.zolva.helper"})
        write_file(root / "Library/LaunchDaemons" / (std::string(d) + ".plist"), "old");
    // The old mode 0700 differs from the 0755 expected later, so a copy that kept the old file's
    // mode would be noticed.
    write_file(root / "usr/local/bin/pondwisp-helper", "old helper", fs::perms(0700));
    // A process listening on port 80, as lsof reports it.
    victim = ::fork();
    // The child turns into sleep at once. If that fails it leaves through _exit, so that it does
    // not run the parent's test code or exit handlers.
    if (victim == 0) {
        ::execl("/bin/sleep", "sleep", "300", nullptr);
        ::_exit(127);
    }
    stub("lsof", "echo " + std::to_string(victim) + "\n");

    // The shipped helper, in a resource directory whose name the shell must not interpret.
    auto res = dir / "Res dir 'q' $HOME `touch pwned` \\ \nline";
    const std::string helper_bytes = "#!/bin/sh\necho helper\n";
    write_file(res / "pondwisp-helper", helper_bytes, fs::perms(0755));

    auto r = SystemSetup::setup(res, cfg);
    ASSERT_TRUE(r) << r.error().message;

    for (const char* f : {"etc/resolver/test", "etc/resolver/zolva", "etc/resolver/localhost",
                          "Library/LaunchDaemons/com.pondwisp.devproxy.plist",
                          "Library/LaunchDaemons/com.zolva.devproxy.plist",
                          "Library/LaunchDaemons/com.murlow.helper.plist", "Library/LaunchDaemons/com.murlow.proxy.plist"})
        EXPECT_FALSE(fs::exists(root / f)) << f;
    // This daemon is in the unload list but not in the removal list, so its file is expected to
    // stay.
    EXPECT_TRUE(fs::exists(root / "Library/LaunchDaemons/com.zolva.helper.plist")) << "unloaded, not removed";

    struct stat st{};
    auto installed = root / "usr/local/bin/pondwisp-helper";
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    EXPECT_EQ(read_text(installed), helper_bytes);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);

    auto plist = root / "Library/LaunchDaemons/com.pondwisp.helper.plist";
    ASSERT_EQ(::stat(plist.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    // The plist must name the helper and both logs under the temporary root, so the prefix is
    // spliced into the expected text.
    const std::string r_ = root.string();
    EXPECT_EQ(read_text(plist),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n"
              "\t<key>Label</key>\n\t<string>com.pondwisp.helper</string>\n"
              "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" + r_ + "/usr/local/bin/pondwisp-helper</string>\n\t</array>\n"
              "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
              "\t<key>StandardOutPath</key>\n\t<string>" + r_ + "/tmp/pondwisp-helper.log</string>\n"
              "\t<key>StandardErrorPath</key>\n\t<string>" + r_ + "/tmp/pondwisp-helper.err</string>\n"
              "</dict>\n</plist>\n");

    // The port-80 listener was killed with SIGKILL.
    int wst = 0;
    // Blocks until the child ends, which would take up to 300 seconds if the script had not killed
    // it.
    ASSERT_EQ(::waitpid(victim, &wst, 0), victim);
    // The child is reaped and its id may be reused, so TearDown must not signal it.
    victim = -1;
    EXPECT_TRUE(WIFSIGNALED(wst) && WTERMSIG(wst) == SIGKILL);

    const std::string ld = r_ + "/Library/LaunchDaemons/";
    // The order is part of the check: old daemons are unloaded before the port is freed and the
    // helpers are killed, and the new daemon is loaded last, when its files are in place. The
    // script's kill is a shell builtin and leaves no entry.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "launchctl unload " + ld + "com.pondwisp.devproxy.plist",
                           "launchctl unload " + ld + "com.zolva.devproxy.plist",
                           "launchctl unload " + ld + "com.murlow.helper.plist",
                           "launchctl unload " + ld + "com.murlow.proxy.plist",
                           "launchctl unload " + ld + "com.zolva.helper.plist",
                           "lsof -t -i :80 -sTCP:LISTEN",
                           "pkill -9 pondwisp-helper",
                           "pkill -9 zolva-helper",
                           "launchctl load " + ld + "com.pondwisp.helper.plist",
                       }));
    // If the backticks in the folder name were run, touch would leave this file in the working
    // directory; both likely places are checked.
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_TRUE(fs::is_empty(dir / "scripts")) << "script file removed";
    EXPECT_TRUE(SystemSetup::is_setup_complete(cfg));
}

TEST_F(SetupScriptRun, WithoutAShippedHelperTheDaemonIsStillInstalled) {
    // The folder does not exist, so the script's copy step is skipped while the steps after it
    // still run.
    auto r = SystemSetup::setup(dir / "no-resources", cfg);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(fs::exists(root / "usr/local/bin/pondwisp-helper"));
    EXPECT_TRUE(fs::exists(root / "Library/LaunchDaemons/com.pondwisp.helper.plist"));
    EXPECT_EQ(calls().back(), "launchctl load " + root.string() + "/Library/LaunchDaemons/com.pondwisp.helper.plist");
    // Completeness needs the helper as well as the plist.
    EXPECT_FALSE(SystemSetup::is_setup_complete(cfg)) << "the next start runs the setup again";
}

TEST_F(SetupScriptRun, NothingListeningOnPortEightyIsNoFailure) {
    // The script runs under set -e, so an exit status of 1 from lsof must be absorbed inside the
    // loop's command substitution.
    stub("lsof", "exit 1\n");  // lsof finds nothing
    auto r = SystemSetup::setup(std::nullopt, cfg);
    EXPECT_TRUE(r) << r.error().message;
}

TEST_F(SetupScriptRun, AFailingCommandEndsTheScriptWithItsError) {
    // A regular file at usr/local/bin makes mkdir -p fail, which is the first command there
    // without a fallback.
    write_file(root / "usr/local/bin", "a file where the directory belongs");
    auto r = SystemSetup::setup(std::nullopt, cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Setup failed: 0:")) << r.error().message;
    EXPECT_NE(r.error().message.find("execution error: mkdir: cannot create directory"), std::string::npos)
        << r.error().message;
    EXPECT_FALSE(fs::exists(root / "Library/LaunchDaemons/com.pondwisp.helper.plist"));
    // The pkill is the last recorded call before mkdir, so the launchctl load was not reached.
    EXPECT_EQ(calls().back(), "pkill -9 zolva-helper") << "nothing after the failure ran";
    EXPECT_TRUE(fs::is_empty(dir / "scripts"));
}

TEST_F(SetupScriptRun, DismissedPromptRunsNothing) {
    env.set("PONDWISP_OSASCRIPT_ADMIN", "cancel");
    auto r = SystemSetup::setup(std::nullopt, cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Setup cancelled by user");
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(fs::is_empty(dir / "scripts"));
}
