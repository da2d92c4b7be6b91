/*
 * Runs the test server program as a child with its stdout on a pipe, reads the first line it
 * prints and splits that line's key=value words into the public fields. Without a proper first
 * line server_url stays empty, so ready() is false. stop(), which the destructor also calls, ends
 * and reaps the child.
 */
#include "testing/tunnel_server_process.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>

namespace pw::testing {

TunnelServerProcess::TunnelServerProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string program = std::string(PW_BIN_DIR) + "/pondwisp-test-tunnel-server";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        // Reached only if execv fails. _Exit skips the exit handlers and stdio buffers inherited
        // from the parent, which then reads end of file.
        std::_Exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return;
    }
    // The first line, within 30 s (a sanitized build makes its keys slowly).
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        auto n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    ready_line = line.substr(0, line.find('\n'));
    if (!ready_line.starts_with("ready ")) return;
    // For "ready public_port=8080", substr(6) leaves "public_port=8080"; the split is at the first
    // '=', so a value may contain more of them.
    std::istringstream words(ready_line.substr(6));
    for (std::string w; words >> w;) {
        auto eq = w.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = w.substr(0, eq), value = w.substr(eq + 1);
        if (key == "server_url") server_url = value;
        else if (key == "public_port") public_port = static_cast<std::uint16_t>(std::stoul(value));
        else if (key == "ca_file") ca_file = value;
    }
}

TunnelServerProcess::~TunnelServerProcess() { stop(); }

int TunnelServerProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status_, 0);
        // A second stop() then returns the stored status instead of signalling a pid already
        // reaped.
        pid_ = -1;
    }
    return status_;
}

}  // namespace pw::testing
