#pragma once
// The pondwisp-test-tunnel-server program run as a child of the test.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pw::testing {

using namespace std::chrono_literals;

// The pondwisp-test-tunnel-server program (built next to the tests' programs), started with
// `args` and stopped with SIGTERM when the object goes. Its "ready" line fills the fields.
class TunnelServerProcess {
public:
    explicit TunnelServerProcess(const std::vector<std::string>& args = {});
    ~TunnelServerProcess();
    TunnelServerProcess(const TunnelServerProcess&) = delete;
    TunnelServerProcess& operator=(const TunnelServerProcess&) = delete;

    bool ready() const { return !server_url.empty(); }
    // Sends SIGTERM and answers the wait status (once).
    int stop();

    std::string ready_line;
    std::string server_url;  // ws://localhost:N or wss://localhost:N
    std::uint16_t public_port = 0;
    std::string ca_file;  // with --tls-dir only

private:
    int pid_ = -1;
    int status_ = -1;
};

}  // namespace pw::testing
