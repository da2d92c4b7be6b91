#include "commands/dispatcher.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "commands/groups.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/spawn.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace pw {
namespace commands {
namespace {

[[noreturn]] void missing_state(const char* parameter) {
    std::fprintf(stderr, "managed object missing: %s\n", parameter);
    std::fflush(nullptr);
    std::_Exit(101);
}

template <class T>
std::shared_ptr<T> required(const AppHandle& app, const char* parameter) {
    auto s = app.state<T>();
    if (!s) missing_state(parameter);
    return s;
}

// Runs jobs one after the other on a thread of its own. Made once per process (a forked
// child makes its own) and never destroyed, so a job still queued at exit is simply dropped.
class SerialWorker {
public:
    SerialWorker() : thread_([this] { loop(); }) { thread_.detach(); }

    void post(std::function<void()> job) {
        {
            std::lock_guard lk(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
};

SerialWorker& main_worker() {
    static std::mutex mu;
    static SerialWorker* worker = nullptr;
    static pid_t owner = 0;
    std::lock_guard lk(mu);
    if (!worker || owner != ::getpid()) {
        worker = new SerialWorker();  // an inherited one has no thread in this process
        owner = ::getpid();
    }
    return *worker;
}

void send(const Responder& responder, Answer answer) {
    if (answer) responder.answer(std::move(*answer));
}

Answer internal_error(const char* what) { return Answer(fail(std::string("Internal error: ") + what)); }

void run_main(const AppHandle& app, const Command& cmd, const Invocation& inv) {
    Answer answer;
    try {
        CommandContext ctx(app);
        ArgReader reader(cmd.name, inv.args);
        answer = cmd.main(ctx, reader);
    } catch (const std::exception& e) {
        answer = internal_error(e.what());
    }
    send(inv.responder, std::move(answer));
}

boost::asio::awaitable<void> run_task(AppHandle app, const Command* cmd, Invocation inv) {
    Answer answer;
    try {
        CommandContext ctx(app);
        ArgReader reader(cmd->name, inv.args);
        answer = co_await cmd->task(ctx, reader);
    } catch (const std::exception& e) {
        answer = internal_error(e.what());
    }
    send(inv.responder, std::move(answer));
    // The application may have gone meanwhile: its last handle must not be dropped on one of
    // its own run-time threads, which it would then wait for.
    main_worker().post([last = std::move(app)] {});
}

struct Table {
    std::vector<Command> commands;
    std::unordered_map<std::string_view, const Command*> by_name;

    Table() {
        for (auto group : {domain_commands, certificate_commands, file_commands, port_commands, favorite_commands,
                           settings_commands, tunnel_commands, traffic_commands, webhook_commands})
            for (auto& c : group()) commands.push_back(std::move(c));
        for (const auto& c : commands) by_name.emplace(c.name, &c);
    }
};

// Never destroyed: a main command may still run on the worker while the process exits.
const Table& table() {
    static const Table* t = new Table();
    return *t;
}

}  // namespace

std::shared_ptr<AppState> CommandContext::state() const { return required<AppState>(app_, "state"); }
std::shared_ptr<CertServiceState> CommandContext::cert_service() const {
    return required<CertServiceState>(app_, "certService");
}
std::shared_ptr<TunnelManager> CommandContext::tunnel_manager() const {
    return required<TunnelManager>(app_, "tunnelManager");
}
std::shared_ptr<WebhookServiceState> CommandContext::webhook_service() const {
    return required<WebhookServiceState>(app_, "webhookService");
}
const CommandsConfig& CommandContext::config() const {
    static const CommandsConfig* defaults = new CommandsConfig();
    auto c = app_.state<CommandsConfig>();
    // Registered objects live as long as the application, so the reference stays good.
    return c ? *c : *defaults;
}

const Command* find_command(std::string_view name) {
    const auto& t = table();
    auto it = t.by_name.find(name);
    return it == t.by_name.end() ? nullptr : it->second;
}

const std::vector<Command>& all_commands() { return table().commands; }

void wait_for_main_worker() {
    auto done = std::make_shared<std::latch>(1);
    main_worker().post([done] { done->count_down(); });
    done->wait();
}

}  // namespace commands

bool dispatch_command(const AppHandle& app, Invocation& inv) {
    using namespace commands;
    const Command* cmd = find_command(inv.name);
    if (!cmd) return false;
    if (cmd->runs == Runs::task) {
        spawn_task(app.executor(), run_task(app, cmd, std::move(inv)), logger(log_targets::kServices), "Command task");
        return true;
    }
    if (CommandContext(app).config().main_commands_inline) {
        run_main(app, *cmd, inv);
        return true;
    }
    main_worker().post([app, cmd, inv = std::move(inv)] { run_main(app, *cmd, inv); });
    return true;
}

}  // namespace pw
