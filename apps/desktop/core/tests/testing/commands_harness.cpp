#include "testing/commands_harness.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "db/database.hpp"
#include "routes/routes_service.hpp"
#include "support/app_events.hpp"
#include "support/app_flags.hpp"
#include "support/ids.hpp"
#include "testing/commands_quiesce.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace fs = std::filesystem;

namespace pw::testing {
namespace {

// One object is both sink and notifier, so events and notifications keep a single common order.
// The mutex lets emitting threads append while a test reads the list.
class RecordedEvents : public EventSink, public Notifier {
public:
    void emit(std::string_view event, const ordered_json& payload) override {
        std::lock_guard lk(mu);
        events.emplace_back(std::string(event), payload);
    }
    void notify(std::string_view title, std::string_view body) override {
        std::lock_guard lk(mu);
        events.emplace_back("notification", ordered_json{{"title", title}, {"body", body}});
    }
    std::mutex mu;
    std::vector<std::pair<std::string, ordered_json>> events;
};

// A rejection counts as answered too. Only a default-constructed reply has `answered` false, which
// is how call() reports that its wait ran out.
CommandReply reply_of(const Result<ordered_json>& r) {
    CommandReply reply;
    reply.answered = true;
    reply.ok = r.has_value();
    if (r) reply.value = *r;
    else reply.error = r.error().message;
    return reply;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

// `answered` is tested first because a reply that never came also has `ok` false and would
// otherwise read as an error with no text.
std::string CommandReply::text() const {
    if (!answered) return "no answer";
    if (!ok) return "error: " + error;
    return dump_json(value);
}

struct CommandHarness::Impl {
    std::unique_ptr<App> app;
    // Shared because the application is given the same object twice, as event sink and as
    // notifier, while events() reads it from here.
    std::shared_ptr<RecordedEvents> recorded = std::make_shared<RecordedEvents>();
};

// The random suffix keeps harnesses from sharing a directory. Only the data directory is created
// here; the routes and mirror paths are merely named.
CommandHarness::CommandHarness(HarnessOptions options)
    : root_(fs::temp_directory_path() / ("pw-commands-" + random_lower_alnum(12))), impl_(std::make_unique<Impl>()) {
    fs::create_directories(data_dir());
    AppConfig ac;
    ac.data_dir = data_dir();
    impl_->app = std::make_unique<App>(ac);
    auto& app = *impl_->app;
    app.set_event_sink(impl_->recorded);
    app.set_notifier(impl_->recorded);

    // The harness keeps a pointer to each managed object it also gives the application, so a test
    // can inspect or change the state that the commands work on.
    state = std::make_shared<AppState>(routes_file_ops(routes_file()));
    cert_state = std::make_shared<CertServiceState>();
    tunnels = TunnelManager::create(app.handle().executor(), options.tunnel_server_url, options.tunnel_options);
    webhooks = std::make_shared<WebhookServiceState>(WebhookServiceConfig{0});
    config = std::make_shared<commands::CommandsConfig>();
    // init_cert_service() later passes this configuration on, so the mirror path is set here,
    // inside the temp directory, before a test can call it.
    config->certs.mirror_dir = mirror_dir();
    app.manage(state);
    app.manage(tunnels);
    app.manage(cert_state);
    app.manage(webhooks);
    app.manage(config);
    app.on_command(dispatch_command);
    // Each harness is a fresh start: the process-wide flags at their start values, and its own
    // database (one of an earlier harness is forgotten).
    WINDOW_FOCUSED.store(true);
    NOTIFICATIONS_ENABLED.store(true);
    db::forget_for_tests();
    if (options.open_database)
        if (auto d = db::init(data_dir()); !d) throw std::runtime_error("db::init: " + d.error().message);
}

CommandHarness::~CommandHarness() {
    // Finished tasks let go of the application first, so it ends here and not during exit.
    quiesce_workers(impl_->app->handle());
    // The application is destroyed before the database is forgotten and the directory removed, so
    // both are still there while it shuts down.
    impl_.reset();
    db::forget_for_tests();
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, as an exception leaving a
    // destructor would end the test program.
    fs::remove_all(root_, ec);
}

AppHandle CommandHarness::app() const { return impl_->app->handle(); }

void CommandHarness::call_async(std::string_view name, ordered_json args, std::function<void(CommandReply)> done) {
    Invocation inv;
    inv.name = std::string(name);
    inv.args = std::move(args);
    // `done` runs on whichever thread answers the command, so what it captures must outlive the
    // call and tolerate that thread.
    inv.responder = Responder([done = std::move(done)](Result<ordered_json> r) { done(reply_of(r)); });
    app().invoke(std::move(inv));
}

CommandReply CommandHarness::call(std::string_view name, ordered_json args, std::chrono::milliseconds wait) {
    // The callback shares ownership of the promise. If call() gives up first, a late answer still
    // finds a live promise to set instead of one from a finished stack frame.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    call_async(name, std::move(args), [promise](CommandReply r) { promise->set_value(std::move(r)); });
    // Running out of time does not cancel the command, which may still act on the harness's state
    // after this returns "no answer".
    if (future.wait_for(wait) != std::future_status::ready) return CommandReply{};
    return future.get();
}

void CommandHarness::init_cert_service() {
    auto service = CertService::init(data_dir(), config->certs);
    if (!service) throw std::runtime_error("CertService::init: " + service.error().message);
    // The service is built before the lock is taken, so the slot is held only for the move. A
    // failed init has thrown by now and left the slot as it was.
    auto slot = cert_state->blocking_write();
    slot->emplace(std::move(*service));
}

std::vector<std::string> CommandHarness::routes() const {
    std::vector<std::string> lines;
    for (auto& [name, port] : parse_routes(read_routes_file(routes_file()).text))
        lines.push_back(name + ":" + std::to_string(port));
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::pair<std::string, ordered_json>> CommandHarness::events() const {
    // The list is copied under the recorder's lock, so the caller can walk the result while more
    // events arrive.
    std::lock_guard lk(impl_->recorded->mu);
    return impl_->recorded->events;
}

FakePrograms::FakePrograms() : dir_(fs::temp_directory_path() / ("pw-fake-programs-" + random_lower_alnum(12))) {
    fs::create_directories(dir_);
    const char* path = std::getenv("PATH");
    // An unset PATH is replaced by the usual system directories, because scripts made by add()
    // must still find `cat`.
    old_path_ = path ? path : "/usr/local/bin:/usr/bin:/bin";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
}

FakePrograms::~FakePrograms() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Before running `body`, the script appends each argument followed by a NUL byte, then one byte
// 036 to close the run. Arguments "a" and "b c" give a, NUL, b c, NUL, 036, so spaces and newlines
// survive. An argument must not itself contain byte 036, which calls() takes as the end of a run.
void FakePrograms::add_script(const std::string& name, const std::string& body) {
    fs::path log = dir_ / (name + ".calls");
    write_file(dir_ / name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + log.string() +
                                "'; done\nprintf '\\036' >> '" + log.string() + "'\n" + body + "\n");
    // The script needs the execute bit, or a PATH search would pass over it.
    fs::permissions(dir_ / name, fs::perms::owner_all);
}

// The output texts go into files that the script prints with `cat`, so quotes, dollar signs and
// newlines in them need no shell escaping.
void FakePrograms::add(const std::string& name, const std::string& out, int status, const std::string& err) {
    write_file(dir_ / (name + ".out"), out);
    write_file(dir_ / (name + ".err"), err);
    add_script(name, "cat '" + (dir_ / (name + ".out")).string() + "'\ncat '" + (dir_ / (name + ".err")).string() +
                         "' >&2\nexit " + std::to_string(status));
}

// A program that has not run has no log, which reads as empty text and gives an empty list.
std::vector<std::vector<std::string>> FakePrograms::calls(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    std::string text = read_file(dir_ / (name + ".calls"));
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a closing 036 completes a record, so a run that is still writing its arguments is
        // left out.
        if (text[i] != '\036') continue;
        std::vector<std::string> args;
        std::string_view rec(text.data() + start, i - start);
        // Each pass takes the text up to the next NUL and drops both. Since every argument has its
        // own NUL, empty ones are kept: a, NUL, NUL gives "a" and "". A run without arguments
        // gives an empty list.
        while (!rec.empty()) {
            auto nul = rec.find('\0');
            args.emplace_back(rec.substr(0, nul));
            if (nul == std::string_view::npos) break;
            rec.remove_prefix(nul + 1);
        }
        out.push_back(std::move(args));
        start = i + 1;
    }
    return out;
}

namespace {

// A listening socket on 127.0.0.1:0 and its port.
std::pair<int, std::uint16_t> listen_loopback() {
    // Close-on-exec keeps programs started by the tests from inheriting the listener and holding
    // its port open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was zeroed, so bind asks for port 0 and the kernel picks a free one; getsockname
    // then reads back which.
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    return {fd, ntohs(a.sin_port)};
}

}  // namespace

Listener::Listener(Where where) {
    if (where == Where::here) {
        std::tie(fd_, port_) = listen_loopback();
        pid_ = ::getpid();
        return;
    }
    // The pipe brings the child's port to the parent, whose read also holds the constructor until
    // the child is listening.
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Only system calls from here: the parent has threads. Nothing of the parent's stays
        // open, so its listeners are not the child's too.
        for (int fd = 3; fd < 4096; ++fd)
            if (fd != p[1]) ::close(fd);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Stays 0 unless every socket step succeeds; the parent takes 0 as failure.
        std::uint16_t port = 0;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (::write(p[1], &port, sizeof port) != sizeof port) ::_exit(2);
        ::close(p[1]);
        // pause returns after a handled signal, so the loop keeps the child and its listener alive
        // until it is killed.
        for (;;) ::pause();
    }
    ::close(p[1]);
    child_ = true;
    pid_ = pid;
    // With the parent's own write end closed, a child that dies early makes this read return 0
    // instead of blocking.
    if (::read(p[0], &port_, sizeof port_) != sizeof port_ || port_ == 0) {
        ::close(p[0]);
        throw std::runtime_error("the child could not listen");
    }
    ::close(p[0]);
}

// Blocks until the child ends, so something must have ended it or be about to. A signal that
// interrupts the wait only restarts it.
int Listener::wait_child() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Tells the destructor to leave the pid alone, since the system may give a reaped pid to
    // another process.
    reaped_ = true;
    return status;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
    if (child_ && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait_child();
    }
}

}  // namespace pw::testing
