/*
 * Runs real programs through pw::run_process and pw::spawn_detached and checks what comes back. A
 * result has two layers: an error when the program cannot be started or outlives its time limit,
 * otherwise an output holding the exit code, the ending signal and both streams. Tests that need
 * files of their own build them in a TempDir, and the scoped helpers for environment and tools
 * directory confine their changes to one test.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "support/ids.hpp"
#include "support/owned_files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/eventually.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using pw::testing::TempDir;

// The stream is a temporary, so the file is flushed and closed before its mode changes. Linux
// refuses to execute a file that is still open for writing, and without the execute bit the start
// would fail with error 13.
void write_script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

TEST(Process, MissingProgramIsAnErrorButNonZeroExitIsAnOutput) {
    auto missing = pw::run_process({"pw-no-such-program-anywhere", "x"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    // A program named by a path is not looked up in PATH, yet the message has to match that of a
    // failed lookup.
    auto missing_path = pw::run_process({"/nonexistent/dir/prog"});
    ASSERT_FALSE(missing_path.has_value());
    EXPECT_EQ(missing_path.error().message, "No such file or directory (os error 2)");

    // With no arguments there is no program to name, so this has to come back as an error.
    EXPECT_FALSE(pw::run_process({}).has_value());

    auto failed = pw::run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(failed.has_value()) << failed.error().message;
    EXPECT_EQ(failed->exit_code, 3);
    EXPECT_FALSE(failed->success());
    EXPECT_EQ(failed->stdout_text, "out\n");
    EXPECT_EQ(failed->stderr_text, "err\n");

    auto ok = pw::run_process({"true"});
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->success());
}

// A new file gets no execute bits, and a directory cannot be executed even though its own execute
// bits are set. Both end in EACCES, which is error 13.
TEST(Process, NotExecutableIsASpawnFailure) {
    TempDir d;
    auto p = d.path() / "plain.txt";
    std::ofstream(p) << "echo hi\n";
    auto r = pw::run_process({p.string()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Permission denied (os error 13)");
    auto dir = pw::run_process({d.path().string()});
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message, "Permission denied (os error 13)");
}

// In the script $$ is the shell's own process id, so the shell ends itself by signal. The exit
// code of -1 keeps such an end apart from a normal exit with 0.
TEST(Process, KilledBySignalHasNoExitCode) {
    auto r = pw::run_process({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_EQ(r->term_signal, SIGTERM);
    EXPECT_FALSE(r->success());
}

TEST(Process, ArgumentsReachTheProgramWithoutAShell) {
    // printf repeats its format for each remaining argument, so the bars show where every argument
    // ended. A shell would have split "a b", expanded $HOME and run the text after the semicolon.
    auto r = pw::run_process({"printf", "%s|", "a b", "$HOME", "; rm -rf /", "'q'"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_text, "a b|$HOME|; rm -rf /|'q'|");
}

TEST(Process, BothStreamsAreDrainedTogether) {
    // Large writes alternate between the streams: reading one to its end first would block.
    auto r = pw::run_process({"sh", "-c",
                              "head -c 1000000 /dev/zero | tr '\\0' e >&2; "
                              "head -c 1500000 /dev/zero | tr '\\0' o; "
                              "head -c 700000 /dev/zero | tr '\\0' f >&2; echo done"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 0);
    // 1500000 bytes of 'o' plus the five of "done\n" make 1500005, so the first other byte is at
    // index 1500000. Each write is far larger than a default Linux pipe buffer of 64 KiB.
    ASSERT_EQ(r->stdout_text.size(), 1500005u);
    EXPECT_EQ(r->stdout_text.find_first_not_of('o'), 1500000u);
    ASSERT_EQ(r->stderr_text.size(), 1700000u);
    EXPECT_EQ(r->stderr_text.substr(0, 1000000), std::string(1000000, 'e'));
    EXPECT_EQ(r->stderr_text.substr(1000000), std::string(700000, 'f'));
}

TEST(Process, StandardInputIsEmpty) {
    // cat copies its input until end of file, so it ends at once only if it finds nothing to read.
    auto cat = pw::run_process({"cat"});
    ASSERT_TRUE(cat.has_value());
    EXPECT_EQ(cat->exit_code, 0);
    EXPECT_EQ(cat->stdout_text, "");
    auto read = pw::run_process({"sh", "-c", "if read x; then echo got; else echo eof; fi"});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->stdout_text, "eof\n");
}

TEST(Process, ExtraEnvironmentIsAddedOrReplaced) {
    pw::testing::ScopedEnv env;
    env.set("PW_TEST_REPLACED", "old");
    pw::ProcessOptions o;
    o.extra_env = {{"PW_TEST_ADDED", "one"}, {"PW_TEST_REPLACED", "new"}};
    // grep -c counts matching lines. The 1 shows that env lists the replaced name once, with no
    // old entry beside the new one.
    auto r = pw::run_process({"sh", "-c", "echo \"$PW_TEST_ADDED $PW_TEST_REPLACED\"; env | grep -c PW_TEST_REPLACED"}, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_text, "one new\n1\n");
}

TEST(Process, ToolsDirectoryIsSearchedBeforePath) {
    TempDir d;
    write_script(d.path() / "uname", "echo standin \"$@\"");
    // Baseline without a tools directory: the script called with no arguments would print exactly
    // "standin\n".
    auto real = pw::run_process({"uname"});
    ASSERT_TRUE(real.has_value());
    EXPECT_NE(real->stdout_text, "standin\n");

    // Held in an optional so that reset() can end the override halfway through the test.
    std::optional<pw::testing::ScopedToolsDir> tools(d.path());
    EXPECT_EQ(pw::tools_dir(), d.path());
    EXPECT_EQ(pw::find_program("uname"), d.path() / "uname");
    auto r = pw::run_process({"uname", "-a"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stdout_text, "standin -a\n");
    // Programs missing there still come from PATH.
    auto p = pw::find_program("sh");
    ASSERT_TRUE(p.has_value());
    EXPECT_NE(p->parent_path(), d.path());
    // A path with a slash is taken as it is.
    EXPECT_EQ(pw::find_program("/bin/sh"), fs::path("/bin/sh"));

    // These checks rely on no tools directory having been set before the test began.
    tools.reset();
    EXPECT_FALSE(pw::tools_dir().has_value());
    EXPECT_NE(pw::find_program("uname"), d.path() / "uname");
}

// The file has the right name but no execute bit, so a match by name alone must not stop the
// search.
TEST(Process, NonExecutableInToolsDirFallsBackToPath) {
    TempDir d;
    std::ofstream(d.path() / "uname") << "not a program\n";
    pw::testing::ScopedToolsDir tools(d.path());
    auto p = pw::find_program("uname");
    ASSERT_TRUE(p.has_value());
    EXPECT_NE(p->parent_path(), d.path());
}

// The arguments after the script become $0 ("sh"), $1 (the go file) and $2 (the marker), so the
// paths need no quoting inside the script.
TEST(Process, SpawnDetachedStartsAndDoesNotWait) {
    TempDir d;
    auto marker = d.path() / "marker";
    auto go = d.path() / "go";
    auto start = std::chrono::steady_clock::now();
    // The child waits for a file this test writes after spawn_detached has returned.
    auto r = pw::spawn_detached({"sh", "-c",
                                 "while [ ! -e \"$1\" ]; do sleep 0.01; done; "
                                 "if read x; then echo stdin-had-data; else echo started; fi > \"$2\"",
                                 "sh", go.string(), marker.string()});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Not a race: the child cannot pass its loop until the go file exists, however slow the
    // machine is.
    EXPECT_FALSE(fs::exists(marker));
    std::ofstream(go) << "";
    // The line is whole once it ends.
    std::optional<std::string> text;
    // The shell creates the marker before echo writes to it, so waiting for mere existence could
    // read an empty file.
    ASSERT_TRUE(pw::testing::eventually([&] {
        auto got = pw::read_file(marker);
        if (got && got->ends_with('\n')) text = *got;
        return text.has_value();
    }));
    EXPECT_EQ(*text, "started\n");
    (void)start;

    // Failing to start must reach the caller even though nobody waits for the program to end.
    auto missing = pw::spawn_detached({"pw-no-such-program-anywhere"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// Each thread writes only its own slot of a vector sized beforehand, and the slots are read after
// the joins, so no lock is needed. The sleep makes the runs overlap. A failed run leaves its slot
// empty and fails the comparison.
TEST(Process, ConcurrentRunsDoNotShareOutput) {
    std::vector<std::thread> ts;
    std::vector<std::string> outs(8);
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([i, &outs] {
            auto r = pw::run_process({"sh", "-c", "sleep 0.05; echo " + std::to_string(i)});
            if (r) outs[static_cast<std::size_t>(i)] = r->stdout_text;
        });
    for (auto& t : ts) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(outs[static_cast<std::size_t>(i)], std::to_string(i) + "\n");
}

TEST(Process, ATimeLimitEndsTheProgramAndWhatItStarted) {
    TempDir dir;
    fs::path pidfile = dir.path() / "grandchild";
    // $! is the process id of the background sleep. The script then waits for it, so both are
    // alive when the 200 ms run out.
    write_script(dir.path() / "slow", "sleep 30 & echo $! > '" + pidfile.string() + "'\necho started\nwait");
    pw::ProcessOptions opts;
    opts.time_limit = 200ms;
    auto r = pw::run_process({(dir.path() / "slow").string()}, opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, (dir.path() / "slow").string() + ": timed out after 200 ms");
    // The sleep it started went with it.
    std::ifstream in(pidfile);
    pid_t grandchild = 0;
    in >> grandchild;
    // Zero means that the script never got as far as writing the process id.
    ASSERT_GT(grandchild, 0);
    // Gone, or a zombie nobody has reaped yet.
    auto ended = [grandchild] {
        // The stat file starts with the process id, the name in brackets and the state letter.
        // Reading fails once the process is gone. Splitting at spaces works here because "(sleep)"
        // contains none.
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z";
    };
    EXPECT_TRUE(pw::testing::eventually(ended));

    // The same limit must leave a program that ends in time untouched, exit code and output
    // included.
    auto quick = pw::run_process({"sh", "-c", "echo out; echo err >&2; exit 3"}, opts);
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick->exit_code, 3);
    EXPECT_EQ(quick->stdout_text, "out\n");
    EXPECT_EQ(quick->stderr_text, "err\n");
    // Output closed early, the program runs on: still the limit.
    auto closed = pw::run_process({"sh", "-c", "exec >&- 2>&-; sleep 30"}, opts);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message, "sh: timed out after 200 ms");
}
