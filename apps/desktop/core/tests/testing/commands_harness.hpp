#pragma once
// Driving the command dispatcher without a window: JSON in, the answer or the error text out.
//
//   pw::testing::CommandHarness h;                    // temp data dir, database opened
//   auto r = h.call("list_favorite_ports");
//   EXPECT_EQ(r.text(), "[]");                          // "error: <text>" on a rejection
//   EXPECT_EQ(h.call("nope").text(), "error: Command nope not found");
//
// The four managed objects are real: AppState on a routes file in the temp dir, an empty
// certificate slot, a TunnelManager for a server URL that refuses connections, and the
// webhook service on port 0 (not started). Events and notifications are recorded.
//
// FakePrograms puts recording stand-ins first on PATH for exact command-line checks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command.hpp"
#include "commands/managed_state.hpp"
#include "framework/app.hpp"
#include "support/json.hpp"
#include "tunnel/tunnel_client.hpp"

namespace pw {
class TunnelManager;
}

namespace pw::testing {

struct CommandReply {
    bool answered = false;
    bool ok = false;
    ordered_json value;  // when ok
    std::string error;   // when answered and not ok
    // The value's compact JSON, "error: <text>", or "no answer".
    std::string text() const;
};

struct HarnessOptions {
    bool open_database = true;  // db::init on the data directory (else no database at all)
    std::string tunnel_server_url = "ws://127.0.0.1:9";
    TunnelOptions tunnel_options;
};

class CommandHarness {
public:
    explicit CommandHarness(HarnessOptions options = {});
    ~CommandHarness();
    CommandHarness(const CommandHarness&) = delete;
    CommandHarness& operator=(const CommandHarness&) = delete;

    // Invokes as the page does and waits for the answer.
    CommandReply call(std::string_view name, ordered_json args = ordered_json::object(),
                      std::chrono::milliseconds wait = std::chrono::seconds(60));
    // Starts a call without waiting; the reply arrives through `done`.
    void call_async(std::string_view name, ordered_json args, std::function<void(CommandReply)> done);

    // Fills the certificate slot as start-up does: CertService::init on the data directory.
    void init_cert_service();

    AppHandle app() const;
    const std::filesystem::path& root() const { return root_; }  // temp dir holding all below
    std::filesystem::path data_dir() const { return root_ / "data"; }
    std::filesystem::path routes_file() const { return root_ / "routes"; }
    std::filesystem::path mirror_dir() const { return root_ / "mirror"; }
    // The routes file's lines, sorted.
    std::vector<std::string> routes() const;
    // Events emitted so far: (name, payload).
    std::vector<std::pair<std::string, ordered_json>> events() const;

    std::shared_ptr<AppState> state;
    std::shared_ptr<CertServiceState> cert_state;
    std::shared_ptr<TunnelManager> tunnels;
    std::shared_ptr<WebhookServiceState> webhooks;
    std::shared_ptr<commands::CommandsConfig> config;

    struct Impl;

private:
    std::filesystem::path root_;
    std::unique_ptr<Impl> impl_;
};

// Stand-in programs in a temp directory put first on PATH while alive. Each records its
// arguments and answers with the given output and exit status.
class FakePrograms {
public:
    FakePrograms();
    ~FakePrograms();
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // `name` prints `out` on standard output and `err` on standard error, exits `status`.
    void add(const std::string& name, const std::string& out = "", int status = 0, const std::string& err = "");
    // `name` runs the shell script `body` (after recording its arguments).
    void add_script(const std::string& name, const std::string& body);
    // The argument lists of every run of `name` so far, oldest first (argv[0] left out).
    std::vector<std::vector<std::string>> calls(const std::string& name) const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::string old_path_;
};

// A TCP listener on 127.0.0.1 at a port the system picks: in this process, or in a child
// process of its own (a "foreign" program).
class Listener {
public:
    enum class Where { here, child };
    explicit Listener(Where where = Where::here);
    ~Listener();  // closes it, or kills and reaps the child
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }
    int pid() const { return pid_; }  // this process's, or the child's
    // Waits for the child to end and answers its wait status.
    int wait_child();

private:
    int fd_ = -1;
    int pid_ = 0;
    bool child_ = false;
    bool reaped_ = false;
    std::uint16_t port_ = 0;
};

}  // namespace pw::testing
