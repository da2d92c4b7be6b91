// Test kind: integration
// The settings and file commands: the data directory, our own ports against a foreign one,
// the notifications switch, the reset marker, and the desktop openers through stand-ins.
#include "commands/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/commands_harness.hpp"
#include "testing/eventually.hpp"
#include "support/log_targets.hpp"

namespace fs = std::filesystem;
using pw::ordered_json;
using pw::testing::LogCapture;
using pw::testing::CommandHarness;
using pw::testing::FakePrograms;
using pw::testing::Listener;
using pw::testing::slurp;

using Args = std::vector<std::vector<std::string>>;

namespace {

// The openers are started and not waited for.
void wait_for_call(const FakePrograms& fake, const std::string& name) {
    pw::testing::eventually([&] { return !fake.calls(name).empty(); });
}

}  // namespace

TEST(Settings, DataDirectoryIsAnsweredAndOpenedAsAFileUri) {
    CommandHarness h({.open_database = false});
    FakePrograms fake;
    fake.add("gio");
    EXPECT_EQ(h.call("get_data_dir").value, h.data_dir().string());
    fs::remove_all(h.data_dir());
    // Asking for the directory answers the same path when it is missing and does not create it.
    // Opening it does, as the check after open_data_dir shows.
    EXPECT_EQ(h.call("get_data_dir").value, h.data_dir().string());
    EXPECT_FALSE(fs::exists(h.data_dir()));
    EXPECT_EQ(h.call("open_data_dir").text(), "null");
    EXPECT_TRUE(fs::is_directory(h.data_dir()));
    wait_for_call(fake, "gio");
    EXPECT_EQ(fake.calls("gio"), (Args{{"open", "file://" + h.data_dir().string()}}));
}

TEST(Settings, PortStatusTellsOurOwnListenersFromAForeignOne) {
    CommandHarness h({.open_database = false});
    // These two listen in the test's own process, which is what the command counts as ours. The
    // next one listens in a child and therefore counts as foreign.
    Listener ours_a, ours_b;
    Listener foreign(Listener::Where::child);
    std::uint16_t unused = Listener().port();
    h.config->own_services = {{ours_a.port(), "HTTP Proxy"},
                              {ours_b.port(), "HTTPS Proxy"},
                              {foreign.port(), "Webhook Handler"},
                              {unused, "Nothing"}};
    // A foreign listener and no listener give the same message: the status says whether our
    // process holds the port, not whether the port is free.
    auto not_running = [](std::uint16_t p) { return "Service not running on port " + std::to_string(p); };
    // The rows follow the order of own_services. The comparison is made on the text, so the order
    // of the keys counts too.
    ordered_json want = ordered_json::array();
    want.push_back({{"port", ours_a.port()}, {"name", "HTTP Proxy"}, {"bound", true}, {"error", nullptr}});
    want.push_back({{"port", ours_b.port()}, {"name", "HTTPS Proxy"}, {"bound", true}, {"error", nullptr}});
    want.push_back({{"port", foreign.port()},
                    {"name", "Webhook Handler"},
                    {"bound", false},
                    {"error", not_running(foreign.port())}});
    want.push_back({{"port", unused}, {"name", "Nothing"}, {"bound", false}, {"error", not_running(unused)}});
    EXPECT_EQ(h.call("check_port_status").text(), want.dump());
}

TEST(Settings, PortStatusReadsLsofPidLines) {
    CommandHarness h({.open_database = false});
    FakePrograms fake;
    std::string own = std::to_string(::getpid());
    h.config->own_services = {{8080, "HTTP Proxy"}, {8443, "HTTPS Proxy"}, {19999, "Webhook Handler"}};
    // Our pid comes after another pid and a blank line, with spaces and a carriage return around
    // it. It must be found among all lines, not just in the first.
    fake.add("lsof", "1\n\n  " + own + " \r\n");
    auto rows = h.call("check_port_status").value;
    ASSERT_EQ(rows.size(), 3u);
    for (auto& r : rows) EXPECT_EQ(r["bound"], true);
    EXPECT_EQ(fake.calls("lsof"), (Args{{"-i", ":8080", "-sTCP:LISTEN", "-t"},
                                        {"-i", ":8443", "-sTCP:LISTEN", "-t"},
                                        {"-i", ":19999", "-sTCP:LISTEN", "-t"}}));
    // With a non-zero exit status the output does not count, even though it names our pid.
    fake.add("lsof", own + "\n", 1);
    EXPECT_EQ(h.call("check_port_status").value[0]["bound"], false);
    // Appends a digit to our pid, for example 4242 to 42421. The numbers must match as a whole; a
    // shared beginning is not enough.
    fake.add("lsof", own + "1\n");
    EXPECT_EQ(h.call("check_port_status").value[0]["error"], "Service not running on port 8080");
}

TEST(Settings, NotificationsSwitch) {
    CommandHarness h({.open_database = false});
    EXPECT_EQ(h.call("get_notifications_enabled").text(), "true");
    EXPECT_EQ(h.call("set_notifications_enabled", {{"enabled", false}}).text(), "null");
    EXPECT_EQ(h.call("get_notifications_enabled").text(), "false");
    // Null is refused rather than read as true or false, and the setting keeps its value.
    EXPECT_FALSE(h.call("set_notifications_enabled", {{"enabled", nullptr}}).ok);
    EXPECT_EQ(h.call("get_notifications_enabled").text(), "false");
    EXPECT_EQ(h.call("set_notifications_enabled", {{"enabled", true}}).text(), "null");
    EXPECT_EQ(h.call("get_notifications_enabled").text(), "true");
}

TEST(Settings, ResetWritesTheMarkerAndRestartsWithoutAnswering) {
    CommandHarness h({.open_database = false});
    LogCapture log(pw::log_targets::kCommandsSettings);
    fs::path marker = h.data_dir() / ".reset_pending";
    // With the directory gone the marker cannot be written. The command must then answer with the
    // error and request no restart.
    fs::remove_all(h.data_dir());
    EXPECT_EQ(h.call("reset_app").text(),
              "error: Failed to create reset marker: No such file or directory (os error 2)");
    EXPECT_FALSE(h.app().restart_requested());
    fs::create_directories(h.data_dir());
    // A successful reset sends no answer, so the wait is cut to 500 ms and the harness reports
    // that none came.
    EXPECT_EQ(h.call("reset_app", {}, std::chrono::milliseconds(500)).text(), "no answer");
    EXPECT_EQ(slurp(marker), "reset");
    EXPECT_TRUE(h.app().restart_requested());
    EXPECT_TRUE(log.has("INFO Reset marker created at: " + marker.string()));
}

TEST(Files, SaveFileWritesOrReplacesTheWholeFile) {
    CommandHarness h({.open_database = false});
    fs::path p = h.root() / "saved.crt";
    // Longer than the new content, so a file that was overwritten but not shortened would show its
    // old tail.
    pw::testing::spit(p, "a much longer earlier content");
    EXPECT_EQ(h.call("save_file", {{"path", p.string()}, {"content", "PEM ü"}}).text(), "null");
    EXPECT_EQ(slurp(p), "PEM ü");
    // A missing parent directory is an error; it is not created.
    EXPECT_EQ(h.call("save_file", {{"path", (h.root() / "missing" / "x").string()}, {"content", "x"}}).text(),
              "error: Failed to save file: No such file or directory (os error 2)");
}

// Only a regular file or a new one is written: a FIFO is answered at once (with or without a
// reader), a device is never opened, and a NUL in the path is refused, not cut there.
TEST(Files, SaveFileRefusesWhatIsNotARegularFileWithoutBlocking) {
    CommandHarness h({.open_database = false});
    fs::path fifo = h.root() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path dir = h.root() / "folder";
    fs::create_directories(dir);
    const std::string refused = "error: Failed to save file: not a regular file";
    auto save = [&](const std::string& path) {
        // The limit turns a save that blocks into a failed comparison instead of a test that
        // hangs.
        return h.call("save_file", {{"path", path}, {"content", "PEM"}}, std::chrono::seconds(20)).text();
    };
    // Opening a FIFO for writing normally blocks until a reader appears, and there is none here.
    EXPECT_EQ(save(fifo.string()), refused);
    {
        // O_NONBLOCK lets the reading end open without a writer. With a reader present a plain
        // open for writing would succeed, so the refusal must come from the kind of file.
        int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(save(fifo.string()), refused);
        char buf[8];
        // Zero means no writer and no data, and -1 an error such as EAGAIN. Only a positive count
        // would mean that bytes arrived.
        EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "something was written to the FIFO";
        ::close(reader);
    }
    EXPECT_EQ(save(dir.string()), refused);
    EXPECT_EQ(save("/dev/null"), refused);
    // A writer that blocked anyway is let go before the harness ends.
    int drain = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (drain >= 0) ::close(drain);

    fs::path target = h.root() / "target.crt";
    pw::testing::spit(target, "older and longer");
    // Links are followed: a link to a regular file is accepted and the new content lands in its
    // target.
    fs::create_symlink(target, h.root() / "link.crt");
    EXPECT_EQ(save((h.root() / "link.crt").string()), "null");
    EXPECT_EQ(slurp(target), "PEM");

    // The NUL is added as a counted string, because a literal would end at it. A path cut there
    // would create "cut", which is checked below.
    std::string with_nul = (h.root() / "cut").string() + std::string(1, '\0') + ".crt";
    EXPECT_EQ(save(with_nul), "error: Failed to save file: the path holds a NUL character");
    EXPECT_FALSE(fs::exists(h.root() / "cut"));
    EXPECT_EQ(save(""), "error: Failed to save file: No such file or directory (os error 2)");
}

TEST(Files, RevealShowsTheItemOverDbusOrOpensItsFolder) {
    CommandHarness h({.open_database = false});
    FakePrograms fake;
    fake.add("gio");
    fake.add("gdbus", "()\n");
    // The name holds a leading dash, spaces and single quotes. In the URI a space becomes %20 and
    // a quote %27, so the quotes cannot end the quoted string in the argument given to gdbus.
    fs::path item = h.root() / "a dir" / "-n 'x'.crt";
    std::string dir_uri = "file://" + h.root().string() + "/a%20dir";
    std::string item_uri = dir_uri + "/-n%20%27x%27.crt";
    EXPECT_EQ(h.call("reveal_in_finder", {{"path", item.string()}}).text(), "null");
    EXPECT_EQ(fake.calls("gdbus"),
              (Args{{"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                     "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                     "['" + item_uri + "']", "''"}}));
    // When the file manager accepts the call, the folder is not opened as well.
    EXPECT_TRUE(fake.calls("gio").empty());

    // An exit status of 1 stands for a session without such a file manager. The command then falls
    // back to gio with the parent folder, without selecting the item, and still answers null.
    fake.add("gdbus", "", 1, "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown\n");
    EXPECT_EQ(h.call("reveal_in_finder", {{"path", item.string()}}).text(), "null");
    wait_for_call(fake, "gio");
    EXPECT_EQ(fake.calls("gio"), (Args{{"open", dir_uri}}));

    fs::remove(fake.dir() / "gio");
    fs::remove(fake.dir() / "gdbus");
    ::setenv("PATH", fake.dir().c_str(), 1);  // neither program can be found
    EXPECT_EQ(h.call("reveal_in_finder", {{"path", item.string()}}).text(),
              "error: Failed to reveal in Finder: No such file or directory (os error 2)");
    // The same cause appears here without a prefix; only the reveal command adds one.
    EXPECT_EQ(h.call("open_data_dir").text(), "error: No such file or directory (os error 2)");
}
