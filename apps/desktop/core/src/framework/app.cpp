/*
 * Runs the application without tying it to a window system: a shared core holds the worker
 * threads, registered hooks, states and sinks, and App and AppHandle both work on that core. App
 * fills it in, and handles read it from whichever thread they are used on. Hooks and sinks are
 * copied out under the core's mutex and called after it is released, so they may call back into
 * the handle. A page's call enters through invoke and leaves through its Responder, which answers
 * at most once.
 */
#include "framework/app.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "framework/acl.hpp"
#include "framework/app_core.hpp"

namespace pw {

// ---- Responder ----

struct Responder::State {
    // Guards answer, as copies of one Responder share this state and may answer from different
    // threads.
    std::mutex mu;
    Answer answer;
};

Responder::Responder(Answer answer) : s_(std::make_shared<State>()) { s_->answer = std::move(answer); }

void Responder::answer(Result<ordered_json> result) const {
    if (!s_) return;
    Answer a;
    {
        // The first answer wins: the callback is taken out under the lock, and later calls find
        // none and do nothing. It is cleared explicitly because a moved-from std::function need
        // not be empty. Calling it after the lock is released lets it use the Responder again
        // without deadlock.
        std::lock_guard lk(s_->mu);
        a = std::move(s_->answer);
        s_->answer = nullptr;
    }
    if (a) a(std::move(result));
}
void Responder::resolve(ordered_json value) const { answer(std::move(value)); }
void Responder::reject(std::string error) const { answer(fail(std::move(error))); }

// Gives {"ok":true,"value":...} or {"ok":false,"error":"..."}, so the reader tests ok before
// looking for the other key.
std::string invocation_answer_text(const Result<ordered_json>& r) {
    ordered_json a = ordered_json::object();
    a["ok"] = r.has_value();
    if (r) a["value"] = *r;
    else a["error"] = r.error().message;
    return dump_json_ascii(a);
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
    // 127 would be as a signed char.
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '/' || c == ':' || c == '_' || c == '-')) return false;
    return true;
}

std::optional<std::uint64_t> channel_id(const ordered_json& arg) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!arg.is_string()) return std::nullopt;
    const auto& text = arg.get_ref<const std::string&>();
    // At most 19 digits are taken, because the largest such number, 9999999999999999999, still
    // fits in 64 bits and the loop below cannot overflow. For "__CHANNEL__:42" the id goes 0, 4,
    // 42.
    if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() > prefix.size() + 19)
        return std::nullopt;
    std::uint64_t id = 0;
    for (char c : std::string_view(text).substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id;
}

// ---- AppCore ----

namespace detail {

AppCore::AppCore(AppConfig c) : config(std::move(c)) {
    std::error_code ec;
    // With ec a failed read does not throw; it leaves the path empty.
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The guard must exist before the threads start, or run() would find no work and return at
    // once.
    work.emplace(io.get_executor());
    std::size_t n = config.worker_threads == 0 ? 1 : config.worker_threads;
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
}

AppCore::~AppCore() {
    // Stopping drops handlers still queued. The threads are joined here so that none of them
    // touches the core's members while they are destroyed.
    work.reset();
    io.stop();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

bool AppCore::has_listener(std::string_view name) {
    std::lock_guard lk(mu);
    auto it = listened.find(name);
    // A name can remain in the map with a count of zero, so finding it is not enough.
    return it != listened.end() && it->second > 0;
}

void AppCore::clear_listeners() {
    std::lock_guard lk(mu);
    listened.clear();
    listeners.clear();
}

}  // namespace detail

// ---- AppHandle ----

Result<void> AppHandle::emit(std::string_view event, const ordered_json& payload) const {
    // The name is checked even when no sink is set, so a bad one fails everywhere; a good one
    // without a sink succeeds and goes nowhere.
    if (!is_valid_event_name(event)) return fail("invalid event name: " + std::string(event));
    auto sink = event_sink();
    if (sink) sink->emit(event, payload);
    return {};
}

void AppHandle::send_channel(std::uint64_t id, const ordered_json& message) const {
    ordered_json payload = ordered_json::object();
    payload["id"] = id;
    payload["message"] = message;
    (void)emit(kChannelEvent, payload);
}

void AppHandle::notify(std::string_view title, std::string_view body) const {
    if (auto n = notifier()) n->notify(title, body);
}

std::shared_ptr<EventSink> AppHandle::event_sink() const {
    // The returned pointer keeps the sink alive for the caller even if set_event_sink replaces it
    // meanwhile.
    std::lock_guard lk(core_->mu);
    return core_->events;
}

std::shared_ptr<Notifier> AppHandle::notifier() const {
    std::lock_guard lk(core_->mu);
    return core_->notifier;
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
    // The configured directory wins, then XDG_DATA_HOME, then HOME. A relative value in either
    // variable is not used: XDG_DATA_HOME=data falls through to HOME.
    if (core_->config.data_dir) return *core_->config.data_dir;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / kAppIdentifier;
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return fail("no home directory");
    return std::filesystem::path(home) / ".local/share" / kAppIdentifier;
}

Result<std::filesystem::path> AppHandle::resource_dir() const {
    if (core_->config.resource_dir) return *core_->config.resource_dir;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the program: " + ec.message());
    return exe.parent_path();
}

std::filesystem::path AppHandle::autostart_dir() const {
    if (core_->config.autostart_dir) return *core_->config.autostart_dir;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config/autostart";
}

void AppHandle::post_to_main(std::function<void()> fn) const {
    std::function<void(std::function<void()>)> post;
    {
        // fn must run without the mutex held, since the callback from exit() locks it too. With no
        // main loop, fn runs right away on the calling thread.
        std::lock_guard lk(core_->mu);
        post = core_->post_main;
    }
    if (post) post(std::move(fn));
    else fn();
}

boost::asio::io_context& AppHandle::io_context() const { return core_->io; }
boost::asio::any_io_executor AppHandle::executor() const { return core_->io.get_executor(); }

void AppHandle::restart() const {
    // Set before exit() so that the flag is already there when the loop ends and
    // restart_requested() is asked.
    core_->restart_flag = true;
    exit();
}

bool AppHandle::restart_requested() const { return core_->restart_flag; }

void AppHandle::exit() const {
    // The callback holds the core itself, as this handle may be gone by the time it runs.
    auto core = core_;
    post_to_main([core] {
        std::function<void()> q;
        {
            std::lock_guard lk(core->mu);
            q = core->quit;
        }
        if (q) q();
    });
}

const AppConfig& AppHandle::config() const { return core_->config; }

std::shared_ptr<void> AppHandle::find_state(std::type_index t) const {
    std::lock_guard lk(core_->mu);
    auto it = core_->states.find(t);
    return it == core_->states.end() ? nullptr : it->second;
}

void AppHandle::invoke(Invocation inv) const {
    // Names with this prefix never reach the application's command handler, whether they are
    // allowed or not.
    if (inv.name.starts_with("plugin:")) {
        if (!plugin_operation_allowed(inv.name, {.window = inv.window, .local = inv.local})) {
            inv.responder.reject("Command " + inv.name + " not allowed by ACL");
            return;
        }
        detail::handle_plugin(*this, inv);
        return;
    }
    CommandHandler h;
    {
        std::lock_guard lk(core_->mu);
        h = core_->command;
    }
    // A handler returns false for a name it does not know. One that returns true has taken over
    // the duty to answer, now or later.
    if (!h || !h(*this, inv)) inv.responder.reject("Command " + inv.name + " not found");
}

// ---- App ----

App::App(AppConfig config) : core_(std::make_shared<detail::AppCore>(std::move(config))) {}

App::~App() = default;

void App::add_state(std::type_index t, std::shared_ptr<void> obj) {
    std::lock_guard lk(core_->mu);
    // Each type has one slot, so adding a second object of the same type replaces the first.
    core_->states[t] = std::move(obj);
}
void App::on_command(CommandHandler h) {
    std::lock_guard lk(core_->mu);
    core_->command = std::move(h);
}
void App::on_setup(SetupHook h) {
    std::lock_guard lk(core_->mu);
    core_->setup = std::move(h);
}
void App::on_run_event(RunEventHandler h) {
    std::lock_guard lk(core_->mu);
    core_->run_event = std::move(h);
}
void App::on_focus(FocusHandler h) {
    std::lock_guard lk(core_->mu);
    core_->focus = std::move(h);
}
void App::set_event_sink(std::shared_ptr<EventSink> sink) {
    std::lock_guard lk(core_->mu);
    core_->events = std::move(sink);
}
void App::set_notifier(std::shared_ptr<Notifier> notifier) {
    std::lock_guard lk(core_->mu);
    core_->notifier = std::move(notifier);
}

AppHandle App::handle() const { return AppHandle(core_); }

int App::run_headless() {
    auto core = core_;
    AppHandle app(core);
    boost::asio::io_context main{1};
    // Keeps main.run() waiting while nothing is queued; only main.stop() ends it, from a signal or
    // from quit.
    auto work = boost::asio::make_work_guard(main);
    {
        std::lock_guard lk(core->mu);
        // Both callbacks refer to the local main, so they are cleared below before this function
        // returns.
        core->post_main = [&main](std::function<void()> fn) { boost::asio::post(main, std::move(fn)); };
        core->quit = [&main] { main.stop(); };
    }
    boost::asio::signal_set signals(main, SIGINT, SIGTERM);
    signals.async_wait([&main](const boost::system::error_code& ec, int) {
        // A cancelled wait arrives with an error and must not count as a signal.
        if (!ec) main.stop();
    });
    // Posted rather than called, so setup runs inside the loop, and what it posts to the main
    // thread runs only after Ready.
    boost::asio::post(main, [core, app] {
        SetupHook setup;
        RunEventHandler re;
        {
            std::lock_guard lk(core->mu);
            setup = core->setup;
            re = core->run_event;
        }
        if (setup) setup(app);
        if (re) re(app, RunEvent::Ready);
    });
    main.run();
    RunEventHandler re;
    {
        std::lock_guard lk(core->mu);
        re = core->run_event;
        // From here post_to_main runs its function directly, so the Exit handler can still use it,
        // and exit() called there does nothing.
        core->post_main = nullptr;
        core->quit = nullptr;
    }
    if (re) re(app, RunEvent::Exit);
    return 0;
}

}  // namespace pw
