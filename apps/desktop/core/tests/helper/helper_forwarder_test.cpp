// The port-forwarding daemon on test ports, run in a fresh copy of this test program.
#include "../../helper/src/forwarder.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/helper_sockets.hpp"
#include "testing/eventually.hpp"

using namespace std::chrono_literals;
using pw::testing::Child;
using pw::testing::Loopback;
using pw::testing::round_trip;
using pw::testing::TestServer;

namespace {

constexpr const char* kChildEnv = "PW_HELPER_DAEMON_CHILD";

// True once 127.0.0.1:port is in the LISTEN state (read from /proc, so nothing is bound).
bool loopback_listening(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st;
        ls >> sl >> local >> remote >> st;
        if (local == want && st == "0A") return true;
    }
    return false;
}

// In the child: "http_listen,http_target,tls_listen,tls_target,recv_timeout,exhaust_fds".
[[maybe_unused]] const int child_hook = [] {
    const char* spec = std::getenv(kChildEnv);
    if (!spec) return 0;
    unsigned v[6] = {};
    if (std::sscanf(spec, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) ::_exit(90);
    pondwisp_helper::DaemonConfig cfg;
    cfg.secondary = {static_cast<std::uint16_t>(v[0]), static_cast<std::uint16_t>(v[1])};
    cfg.primary = {static_cast<std::uint16_t>(v[2]), static_cast<std::uint16_t>(v[3])};
    cfg.recv_timeout_s = static_cast<int>(v[4]);
    if (v[5]) {
        // Once both listeners are up, use up every descriptor.
        std::thread([cfg] {
            pw::testing::eventually([&] {
                return loopback_listening(cfg.secondary.listen_port) && loopback_listening(cfg.primary.listen_port);
            });
            // One connection through the main port first: the sanitizer checks a thread's
            // type once, with a pipe, which it could not open once no descriptor is left.
            int warm = pw::testing::connect_loopback(cfg.primary.listen_port);
            if (warm >= 0) {
                pw::testing::recv_until_eof(warm);
                ::close(warm);
                std::this_thread::sleep_for(200ms);  // lets its connection thread finish
            }
            rlimit lim{256, 256};
            ::setrlimit(RLIMIT_NOFILE, &lim);
            // Keep every slot taken for 2 s (the sanitizer run time may release one it used
            // briefly), then give them all back.
            std::vector<int> taken;
            for (int round = 0; round < 200; ++round) {
                for (int fd = 3; fd < 256; ++fd)
                    if (::fcntl(fd, F_GETFD) < 0 && ::dup2(2, fd) == fd) taken.push_back(fd);
                if (round == 0) pondwisp_helper::print_line("(test: descriptors used up)");
                std::this_thread::sleep_for(10ms);
            }
            for (int fd : taken) ::close(fd);
            pondwisp_helper::print_line("(test: descriptors released)");
        }).detach();
    }
    int status = pondwisp_helper::run_daemon(cfg);
    std::fflush(nullptr);
    ::_exit(status);
}();

struct Ports {
    std::uint16_t http_listen = pw::testing::free_port();
    std::uint16_t tls_listen = pw::testing::free_port();
};

pondwisp_helper::DaemonConfig config_for(std::uint16_t http_listen, std::uint16_t http_target, std::uint16_t tls_listen,
                                         std::uint16_t tls_target) {
    pondwisp_helper::DaemonConfig cfg;
    cfg.secondary = {http_listen, http_target};
    cfg.primary = {tls_listen, tls_target};
    return cfg;
}

// `launcher` runs before the daemon's program (for example prlimit with its options).
Child start_daemon(const pondwisp_helper::DaemonConfig& cfg, bool exhaust_fds = false,
                   std::vector<std::string> launcher = {}) {
    std::string spec = std::to_string(cfg.secondary.listen_port) + "," + std::to_string(cfg.secondary.target_port) + "," +
                       std::to_string(cfg.primary.listen_port) + "," + std::to_string(cfg.primary.target_port) + "," +
                       std::to_string(cfg.recv_timeout_s) + "," + (exhaust_fds ? "1" : "0");
    std::vector<std::pair<std::string, std::string>> env{{kChildEnv, spec}};
    launcher.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    return Child::exec(launcher, env);
}

// The "Max open files" soft and hard limits of a process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream ls(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        ls >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

std::string listening_line(std::uint16_t listen, std::uint16_t target) {
    return "Listening on 127.0.0.1:" + std::to_string(listen) + " -> forwarding to " + std::to_string(target) + "\n";
}

bool wait_ready(Child& d, const pondwisp_helper::DaemonConfig& cfg) {
    return d.wait_for(listening_line(cfg.secondary.listen_port, cfg.secondary.target_port)) &&
           d.wait_for(listening_line(cfg.primary.listen_port, cfg.primary.target_port));
}

}  // namespace

TEST(HelperDaemon, ForwardsBothPortsByteForByte) {
    TestServer http(TestServer::echo());
    TestServer tls(TestServer::echo());
    Ports p;
    auto cfg = config_for(p.http_listen, http.port(), p.tls_listen, tls.port());
    Child d = start_daemon(cfg);
    ASSERT_TRUE(wait_ready(d, cfg)) << d.stderr_text();

    std::string first_lines = "Zolva helper daemon starting...\n  Port " + std::to_string(p.http_listen) + " -> " +
                              std::to_string(http.port()) + "\n  Port " + std::to_string(p.tls_listen) + " -> " +
                              std::to_string(tls.port()) + "\n";
    EXPECT_EQ(d.stderr_text().substr(0, first_lines.size()), first_lines);

    auto payload = pw::testing::random_bytes(3 * 65536 + 17);
    std::string a, b;
    std::thread ta([&] { a = round_trip(p.http_listen, payload); });
    std::thread tb([&] { b = round_trip(p.tls_listen, payload); });
    ta.join();
    tb.join();
    EXPECT_TRUE(a == payload) << "port " << p.http_listen << " returned " << a.size() << " bytes";
    EXPECT_TRUE(b == payload) << "port " << p.tls_listen << " returned " << b.size() << " bytes";
    EXPECT_EQ(http.accepted(), 1);
    EXPECT_EQ(tls.accepted(), 1);
    // Four lines of start-up and two of the listeners, nothing else.
    auto text = d.stderr_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}

TEST(HelperDaemon, ManyConcurrentConnectionsStaySeparate) {
    TestServer tls(TestServer::echo());
    Ports p;
    auto cfg = config_for(p.http_listen, pw::testing::free_port(), p.tls_listen, tls.port());
    Child d = start_daemon(cfg);
    ASSERT_TRUE(wait_ready(d, cfg)) << d.stderr_text();
    std::vector<std::string> sent(16), got(16);
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = pw::testing::random_bytes(10000 + i * 997);
        ts.emplace_back([&, i] { got[i] = round_trip(p.tls_listen, sent[i]); });
    }
    for (auto& t : ts) t.join();
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "connection " << i;
}

TEST(HelperDaemon, UpstreamDownClosesTheClientWithoutDataOrMessage) {
    Ports p;
    auto cfg = config_for(p.http_listen, pw::testing::free_port(), p.tls_listen, pw::testing::free_port());
    Child d = start_daemon(cfg);
    ASSERT_TRUE(wait_ready(d, cfg)) << d.stderr_text();
    auto before = d.stderr_text();
    for (auto port : {p.http_listen, p.tls_listen}) {
        int fd = pw::testing::connect_loopback(port);
        ASSERT_GE(fd, 0) << "the listener accepts";
        bool eof = false;
        EXPECT_EQ(pw::testing::recv_until_eof(fd, &eof), "");
        EXPECT_TRUE(eof) << "closed at once";
        ::close(fd);
    }
    EXPECT_EQ(d.stderr_text(), before);
}

TEST(HelperDaemon, FallsBackToIpv6LoopbackUpstream) {
    auto target = pw::testing::free_port();
    TestServer v6(TestServer::echo(), Loopback::v6, target);
    ASSERT_TRUE(v6.ok()) << "::1 port " << target;
    Ports p;
    auto cfg = config_for(p.http_listen, target, p.tls_listen, pw::testing::free_port());
    Child d = start_daemon(cfg);
    ASSERT_TRUE(wait_ready(d, cfg)) << d.stderr_text();
    EXPECT_EQ(round_trip(p.http_listen, "GET / HTTP/1.1\r\n\r\n"), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(v6.accepted(), 1);
}

TEST(HelperDaemon, HalfClosedClientStillGetsTheWholeAnswer) {
    const std::string answer = pw::testing::random_bytes(512 * 1024);
    // Reads the request to its end, only then answers.
    TestServer server([&](int fd) {
        bool eof = false;
        auto req = pw::testing::recv_until_eof(fd, &eof);
        if (eof && req == "request") pw::testing::send_all(fd, answer);
        ::shutdown(fd, SHUT_WR);
    });
    Ports p;
    auto cfg = config_for(p.http_listen, server.port(), p.tls_listen, pw::testing::free_port());
    Child d = start_daemon(cfg);
    ASSERT_TRUE(wait_ready(d, cfg)) << d.stderr_text();
    auto got = round_trip(p.http_listen, "request");
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
}

TEST(HelperDaemon, SilentDirectionEndsAfterItsReceiveTimeoutWhileTheOtherGoesOn) {
    // The client never sends. The upstream keeps talking every 200 ms until it sees the end
    // of the request, which only the daemon's receive time-out on the silent client makes.
    TestServer server([](int fd) {
        std::atomic<bool> done{false};
        std::thread ticker([&] {
            while (!done.load()) {
                pw::testing::send_all(fd, ".");
                std::this_thread::sleep_for(200ms);
            }
        });
        bool eof = false;
        pw::testing::recv_until_eof(fd, &eof);
        done.store(true);
        ticker.join();
        pw::testing::send_all(fd, eof ? "saw end of stream" : "no end of stream");
        ::shutdown(fd, SHUT_WR);
    });
    Ports p;
    auto cfg = config_for(p.http_listen, pw::testing::free_port(), p.tls_listen, server.port());
    cfg.recv_timeout_s = 1;
    Child d = start_daemon(cfg);
    ASSERT_TRUE(wait_ready(d, cfg)) << d.stderr_text();
    int fd = pw::testing::connect_loopback(p.tls_listen);
    ASSERT_GE(fd, 0);
    bool eof = false;
    auto got = pw::testing::recv_until_eof(fd, &eof);
    EXPECT_TRUE(got.ends_with("saw end of stream")) << got;
    EXPECT_GE(got.size(), std::string("...saw end of stream").size()) << "ticks passed while waiting";
    EXPECT_TRUE(eof);
    ::close(fd);
}

TEST(HelperDaemon, InterruptTakesEffectAtEachListenersNextConnection) {
    TestServer http(TestServer::echo());
    TestServer tls(TestServer::echo());
    Ports p;
    auto cfg = config_for(p.http_listen, http.port(), p.tls_listen, tls.port());
    Child d = start_daemon(cfg);
    ASSERT_TRUE(wait_ready(d, cfg)) << d.stderr_text();
    d.signal(SIGINT);

    // Still listening on both ports. The flag is cleared on the signal thread: probe port
    // 80's stand-in until one connection is closed unforwarded.
    ASSERT_TRUE(pw::testing::eventually([&] {
        int before = http.accepted();
        return round_trip(p.http_listen, "ping").empty() && http.accepted() == before;
    }));
    // That listener is gone (its socket closes just after the connection it refused); the
    // other one goes on serving.
    EXPECT_TRUE(pw::testing::eventually([&] {
        int probe = pw::testing::connect_loopback(p.http_listen);
        if (probe >= 0) ::close(probe);
        return probe < 0;
    }));
    EXPECT_FALSE(d.wait_exit(200ms).has_value()) << "the process still runs";
    // The next connection on the main port ends the process, unforwarded.
    int tls_before = tls.accepted();
    int fd = pw::testing::connect_loopback(p.tls_listen);
    ASSERT_GE(fd, 0);
    bool eof = false;
    EXPECT_EQ(pw::testing::recv_until_eof(fd, &eof), "");
    ::close(fd);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(tls.accepted(), tls_before);
    auto text = d.stderr_text();
    const std::string last = "Zolva helper daemon stopped.\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(HelperDaemon, SecondInstanceCannotBindAndStopsWithStatusZero) {
    TestServer http(TestServer::echo());
    TestServer tls(TestServer::echo());
    Ports p;
    auto cfg = config_for(p.http_listen, http.port(), p.tls_listen, tls.port());
    Child first = start_daemon(cfg);
    ASSERT_TRUE(wait_ready(first, cfg)) << first.stderr_text();

    Child second = start_daemon(cfg);
    EXPECT_EQ(second.wait_exit(), 0);
    auto text = second.stderr_text();
    auto bind_443 = "Failed to bind port " + std::to_string(p.tls_listen) + ": Address already in use\n";
    auto pos = text.find(bind_443);
    ASSERT_NE(pos, std::string::npos) << text;
    // The main listener's end is reported after its own failure; the other listener runs on
    // its own thread and may still be reporting its failure (or not yet) as the process ends.
    EXPECT_NE(text.find("Zolva helper daemon stopped.\n", pos + bind_443.size()), std::string::npos) << text;
    EXPECT_EQ(text.find("Listening on"), std::string::npos) << text;
    // The first instance is unaffected.
    EXPECT_EQ(round_trip(p.tls_listen, "still here"), "still here");
    EXPECT_EQ(round_trip(p.http_listen, "still here"), "still here");
}

TEST(HelperDaemon, OnlyThePlainPortTakenLeavesTheOtherServing) {
    TestServer http_squatter([](int) {});  // holds the listen port of the plain side
    TestServer tls(TestServer::echo());
    auto tls_listen = pw::testing::free_port();
    auto cfg = config_for(http_squatter.port(), pw::testing::free_port(), tls_listen, tls.port());
    Child d = start_daemon(cfg);
    ASSERT_TRUE(d.wait_for("Failed to bind port " + std::to_string(http_squatter.port()) + ": Address already in use\n"))
        << d.stderr_text();
    ASSERT_TRUE(d.wait_for(listening_line(tls_listen, tls.port()))) << d.stderr_text();
    EXPECT_EQ(round_trip(tls_listen, "alone"), "alone");
    EXPECT_FALSE(d.wait_exit(100ms).has_value());
}

TEST(HelperDaemon, AcceptErrorsAreReportedAndTheListenerGoesOn) {
    // Nothing behind the main port: its connections end inside the connection thread.
    TestServer http(TestServer::echo());
    Ports p;
    auto cfg = config_for(p.http_listen, http.port(), p.tls_listen, pw::testing::free_port());
    Child d = start_daemon(cfg, true);
    ASSERT_TRUE(wait_ready(d, cfg)) << d.stderr_text();
    ASSERT_TRUE(d.wait_for("(test: descriptors used up)")) << d.stderr_text();
    // The accept already waiting holds its descriptor number: this connection gets it and is
    // dropped (no socket left for the upstream); the accepts after it fail.
    int fd = pw::testing::connect_loopback(p.tls_listen);
    ASSERT_GE(fd, 0);
    int second = pw::testing::connect_loopback(p.tls_listen);
    ASSERT_GE(second, 0);
    auto line = "Accept error on port " + std::to_string(p.tls_listen) + ": Too many open files\n";
    ASSERT_TRUE(d.wait_for(line)) << d.stderr_text();
    ASSERT_TRUE(d.wait_for("(test: descriptors released)")) << d.stderr_text();
    EXPECT_EQ(round_trip(p.http_listen, "served again"), "served again");
    int again = pw::testing::connect_loopback(p.tls_listen);
    EXPECT_GE(again, 0) << "the main listener still accepts";
    ::close(again);
    EXPECT_FALSE(d.wait_exit(100ms).has_value());
    ::close(fd);
    ::close(second);
}

// Under a soft limit of 256 (a daemon's default on macOS) each forwarded connection's four
// descriptors would run out at the 63rd idle client; the daemon takes its hard limit.
TEST(HelperDaemon, SoftOpenFileLimitIsRaisedSoIdleClientsLeaveRoomForNewOnes) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    const rlim_t hard = 4096;
    if (own.rlim_max < hard && ::geteuid() != 0) GTEST_SKIP() << "needs a hard open-file limit of " << hard;
    if (own.rlim_cur < 1024) {
        rlimit more{std::min<rlim_t>(own.rlim_max, 2048), own.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &more);  // the idle clients and the echo server's ends
    }
    TestServer http(TestServer::echo());
    TestServer tls(TestServer::echo());
    Ports p;
    auto cfg = config_for(p.http_listen, http.port(), p.tls_listen, tls.port());
    Child d = start_daemon(cfg, false, {"/usr/bin/prlimit", "--nofile=256:" + std::to_string(hard)});
    ASSERT_TRUE(wait_ready(d, cfg)) << d.stderr_text();
    EXPECT_EQ(open_file_limits(d.pid()), (std::pair<std::string, std::string>{"4096", "4096"}));

    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = pw::testing::connect_loopback(i % 2 ? p.http_listen : p.tls_listen);
        ASSERT_GE(fd, 0) << "idle client " << i;
        idle.push_back(fd);
    }
    // Each idle client has its upstream connection.
    pw::testing::eventually([&] { return http.accepted() + tls.accepted() >= 300; });
    EXPECT_EQ(http.accepted() + tls.accepted(), 300) << d.stderr_text();

    EXPECT_EQ(round_trip(p.tls_listen, "new client"), "new client");
    EXPECT_EQ(round_trip(p.http_listen, "new client"), "new client");
    // The idle clients are still forwarded too.
    ASSERT_TRUE(pw::testing::send_all(idle.front(), "still idle"));
    ::shutdown(idle.front(), SHUT_WR);
    EXPECT_EQ(pw::testing::recv_until_eof(idle.front()), "still idle");
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(d.stderr_text().find("Accept error"), std::string::npos) << d.stderr_text();
}
