// Test kind: integration
// The port lookup and kill: a real listener found by the real lsof and ended by the real
// kill; lsof's output forms, the programs' exact command lines and their failures through
// recording stand-ins.
#include "commands/ports.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/commands_harness.hpp"
#include "support/log_targets.hpp"

using pw::ordered_json;
using pw::testing::LogCapture;
using pw::testing::CommandHarness;
using pw::testing::FakePrograms;
using pw::testing::Listener;

using Args = std::vector<std::vector<std::string>>;

// Uses the programs of the system. The child is looked up, killed and waited for, then looked up
// again, so one port is seen both in use and free.
TEST(Ports, ARealListenerIsFoundAndEndedBySigterm) {
    CommandHarness h({.open_database = false});
    LogCapture log(pw::log_targets::kCommandsPorts);
    // A child process is needed because the command sends SIGTERM to whoever listens; a listener
    // in this process would end the test itself.
    Listener child(Listener::Where::child);
    std::string port = std::to_string(child.port());
    auto info = h.call("get_port_info", {{"port", child.port()}});
    ASSERT_TRUE(info.ok) << info.text();
    // A port without a listener also answers ok, with null, so success alone does not show that
    // something was found.
    ASSERT_TRUE(info.value.is_object()) << info.text();
    EXPECT_EQ(info.value["port"], child.port());
    EXPECT_EQ(info.value["pid"], child.pid());
    std::string name = info.value["processName"];
    EXPECT_FALSE(name.empty());
    // ps shows the full command line of the forked test program.
    EXPECT_NE(info.value["command"].get<std::string>().find("commands_integration_tests"), std::string::npos) << info.text();

    EXPECT_EQ(h.call("kill_process_on_port", {{"port", child.port()}}).text(), "null");
    // Collects the wait status and makes sure the port is released before the lookups below.
    int status = child.wait_child();
    // WTERMSIG only has a meaning when WIFSIGNALED holds, hence the order.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(log.has("INFO Killed process " + name + " (PID: " + std::to_string(child.pid()) + ") on port " + port))
        << log.lines().size();
    EXPECT_EQ(h.call("get_port_info", {{"port", child.port()}}).text(), "null");
    EXPECT_EQ(h.call("kill_process_on_port", {{"port", child.port()}}).text(),
              "error: No process found on port " + port);
}

TEST(Ports, LsofOutputForms) {
    CommandHarness h({.open_database = false});
    FakePrograms fake;
    // The spaces and line break around the text are there to be trimmed; the answers below contain
    // the bare command line.
    fake.add("ps", "  node /srv/app.js --port 3000 \n");
    const std::string header = "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";
    struct Case {
        std::string out;
        int status;
        std::string answer;
    };
    // The null cases are no output, a header alone, a missing pid, a pid that is no number, one
    // too large for 32 bits, and a good line with exit status 1. Of two listeners the first
    // counts: 4242, not 4343. The last case shows that CRLF, tabs, leading spaces and a plus sign
    // are accepted.
    const std::vector<Case> cases = {
        {"", 0, "null"},
        {header, 0, "null"},
        {header + "node\n", 0, "null"},
        {header + "node abc user 22u IPv4 0t0 TCP *:3000 (LISTEN)\n", 0, "null"},
        {header + "node 99999999999 user 22u IPv4 0t0 TCP *:3000 (LISTEN)\n", 0, "null"},
        {header + "node 4242 user 22u IPv4 0t0 TCP *:3000 (LISTEN)\n", 1, "null"},
        {header + "node 4242 user 22u IPv4 0t0 TCP *:3000 (LISTEN)\nnode 4343 user 23u IPv6 0t0 TCP *:3000\n", 0,
         R"({"port":3000,"pid":4242,"processName":"node","command":"node /srv/app.js --port 3000"})"},
        {"COMMAND PID\r\n  node \t +4242 user\r\n", 0,
         R"({"port":3000,"pid":4242,"processName":"node","command":"node /srv/app.js --port 3000"})"},
    };
    for (const auto& c : cases) {
        fake.add("lsof", c.out, c.status);
        EXPECT_EQ(h.call("get_port_info", {{"port", 3000}}).text(), c.answer) << c.out;
    }
    EXPECT_EQ(fake.calls("lsof").back(), (std::vector<std::string>{"-i", ":3000", "-sTCP:LISTEN", "-P", "-n"}));
    // Two identical calls for eight lookups: ps runs only for the two cases that gave a usable
    // pid.
    EXPECT_EQ(fake.calls("ps"), (Args(2, {"-p", "4242", "-o", "command="})));

    // A process that ps cannot show keeps its name as its command line.
    fake.add("ps", "", 1);
    EXPECT_EQ(h.call("get_port_info", {{"port", 3000}}).text(),
              R"({"port":3000,"pid":4242,"processName":"node","command":"node"})");
}

TEST(Ports, PortZeroRunsNoProgram) {
    CommandHarness h({.open_database = false});
    FakePrograms fake;
    fake.add("lsof");
    EXPECT_EQ(h.call("get_port_info", {{"port", 0}}).text(), "error: Invalid port number");
    EXPECT_EQ(h.call("kill_process_on_port", {{"port", 0}}).text(), "error: Invalid port number");
    EXPECT_TRUE(fake.calls("lsof").empty());
}

TEST(Ports, KillSignalsOnlyAPidTheKernelCouldHaveGiven) {
    CommandHarness h({.open_database = false});
    FakePrograms fake;
    fake.add("ps", "x\n");
    fake.add("kill");
    // To kill, 0 means the caller's own process group. As signed 32-bit numbers, 4294967295 is -1,
    // which addresses all processes the caller may signal, and 2147483648 is negative too.
    // 99999999 is positive but above 4194304, the highest pid limit Linux allows.
    for (std::string pid : {"0", "4294967295", "2147483648", "99999999"}) {
        fake.add("lsof", "COMMAND PID\nx " + pid + " u\n");
        EXPECT_EQ(h.call("kill_process_on_port", {{"port", 5555}}).text(), "error: No process found on port 5555")
            << pid;
    }
    EXPECT_TRUE(fake.calls("kill").empty());
    fake.add("lsof", "COMMAND PID\nx 1234 u\n");
    EXPECT_EQ(h.call("kill_process_on_port", {{"port", 5555}}).text(), "null");
    EXPECT_EQ(fake.calls("kill"), (Args{{"-15", "1234"}}));
}

TEST(Ports, KillFailuresPassTheProgramsTextThrough) {
    CommandHarness h({.open_database = false});
    FakePrograms fake;
    fake.add("lsof", "COMMAND PID\nx 1234 u\n");
    fake.add("ps", "x\n");
    // The text goes to standard error and ends in a line break, which the answer keeps.
    fake.add("kill", "", 1, "kill: (1234): Operation not permitted\n");
    EXPECT_EQ(h.call("kill_process_on_port", {{"port", 5555}}).text(),
              "error: Failed to kill process 1234: kill: (1234): Operation not permitted\n");

    // kill cannot be started: the system's description of the cause.
    std::filesystem::remove(fake.dir() / "kill");
    fake.add_script("lsof", "printf 'COMMAND PID\\nx 1234 u\\n'");  // a shell builtin: no PATH needed
    ::setenv("PATH", fake.dir().c_str(), 1);                           // FakePrograms puts PATH back
    EXPECT_EQ(h.call("kill_process_on_port", {{"port", 5555}}).text(),
              "error: Failed to kill process: No such file or directory (os error 2)");
}

TEST(Ports, AProgramPastItsTimeLimitCountsAsNotRun) {
    CommandHarness h({.open_database = false});
    // Well above what a stand-in takes on a loaded machine, well below the stand-ins' sleeps.
    h.config->program_time_limit = std::chrono::milliseconds(3000);
    FakePrograms fake;
    fake.add_script("lsof", "sleep 30");
    // A lookup that runs out of time reads like a port without a listener, not like an error.
    EXPECT_EQ(h.call("get_port_info", {{"port", 5555}}).text(), "null");
    fake.add("lsof", "COMMAND PID\nx 1234 u\n");
    fake.add_script("ps", "sleep 30");
    // Only the command line is lost when ps hangs; the process name takes its place, as it does
    // when ps fails.
    EXPECT_EQ(h.call("get_port_info", {{"port", 5555}}).text(),
              R"({"port":5555,"pid":1234,"processName":"x","command":"x"})");
    fake.add_script("kill", "sleep 30");
    // Killing has no such fallback, so here the time limit appears in the error.
    EXPECT_EQ(h.call("kill_process_on_port", {{"port", 5555}}).text(),
              "error: Failed to kill process: kill: timed out after 3000 ms");
}
