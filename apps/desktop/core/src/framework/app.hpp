#pragma once
// The desktop application framework: managed objects, the asynchronous run time, commands
// from the page, events to the page, the data and resource directories, restart and
// notifications. The window itself (GTK + WebKitGTK) lives in window.cpp; without it the
// same App runs headless, which is how tests drive it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "framework/app_context.hpp"
#include "framework/assets.hpp"
#include "support/app_events.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "updater/updater.hpp"

namespace pw {

inline constexpr std::string_view kProductName = kAppContext.product_name;
inline constexpr std::string_view kAppIdentifier = kAppContext.identifier;
inline constexpr std::string_view kAppVersion = kAppContext.version;
inline constexpr std::string_view kMainWindowLabel = kAppContext.window.label;

// The updater's settings from the application context: the manifest endpoint and the release key.
UpdaterConfig updater_settings();

struct AppConfig {
    std::string title = std::string(kAppContext.window.title);
    int width = kAppContext.window.width, height = kAppContext.window.height;
    int min_width = kAppContext.window.min_width, min_height = kAppContext.window.min_height;
    // Defaults: $XDG_DATA_HOME/com.pondwisp.desktop; the directory of the program;
    // $XDG_CONFIG_HOME/autostart; the interface compiled into the program.
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> autostart_dir;
    std::shared_ptr<const AssetTable> assets;
    std::size_t worker_threads = 4;
    // Tests point it at their own server, trust store and file.
    UpdaterConfig updater = updater_settings();
};

// Whether an event name may be emitted: non-empty, letters, digits and "/:_-".
bool is_valid_event_name(std::string_view name);

// A progress channel of the page travels as the text "__CHANNEL__:<id>"; its messages reach the
// page as the event "__channel__" with {id, message}, which needs no listener.
inline constexpr std::string_view kChannelEvent = "__channel__";
std::optional<std::uint64_t> channel_id(const ordered_json& arg);

// The answer of one command; the first answer wins, later ones are ignored. Copyable and
// usable from any thread. Dropped without an answer, the page's call stays pending.
class Responder {
public:
    using Answer = std::function<void(Result<ordered_json>)>;
    Responder() = default;
    explicit Responder(Answer answer);
    void resolve(ordered_json value) const;
    void reject(std::string error) const;
    void answer(Result<ordered_json> result) const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

// An answer as the page's bridge carries it: {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
std::string invocation_answer_text(const Result<ordered_json>& r);

struct Invocation {
    std::string name;
    ordered_json args = ordered_json::object();
    Responder responder;
    std::string window = std::string(kMainWindowLabel);  // label of the calling window
    bool local = true;                                   // the caller is the application's own page
};

enum class RunEvent { Ready, ExitRequested, Exit };

namespace detail {
struct AppCore;
}

// A copyable, thread-safe handle to the running application.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

    // Queues an event for the page; an invalid name is an error. Events keep their order.
    Result<void> emit(std::string_view event, const ordered_json& payload) const;
    // Sends one message on a page's progress channel; messages keep their order.
    void send_channel(std::uint64_t id, const ordered_json& message) const;
    void notify(std::string_view title, std::string_view body) const;
    std::shared_ptr<EventSink> event_sink() const;
    std::shared_ptr<Notifier> notifier() const;

    Result<std::filesystem::path> app_data_dir() const;
    Result<std::filesystem::path> resource_dir() const;
    std::filesystem::path autostart_dir() const;

    // Runs on the main (GTK) thread, in order.
    void post_to_main(std::function<void()> fn) const;
    boost::asio::io_context& io_context() const;
    boost::asio::any_io_executor executor() const;

    // Ends the event loop through the normal exit path and starts the program anew.
    void restart() const;
    bool restart_requested() const;
    // Ends the event loop through the normal exit path.
    void exit() const;

    // Managed objects by type; nullptr when none was registered.
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
    }

    // Routes one call from the page: "plugin:" names through the permission set to the
    // plugins, every other name to the command handler ("Command {name} not found" when
    // it declines).
    void invoke(Invocation inv) const;

    const AppConfig& config() const;
    detail::AppCore& core() const { return *core_; }
    explicit operator bool() const { return core_ != nullptr; }

private:
    std::shared_ptr<void> find_state(std::type_index t) const;
    std::shared_ptr<detail::AppCore> core_;
};

// Returns false for a name it does not know (the invocation is then answered "not found").
using CommandHandler = std::function<bool(const AppHandle&, Invocation&)>;
using SetupHook = std::function<void(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent)>;
using FocusHandler = std::function<void(bool focused)>;

class App {
public:
    explicit App(AppConfig config = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    template <class T>
    void manage(std::shared_ptr<T> obj) {
        add_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(obj)));
    }
    void on_command(CommandHandler h);
    void on_setup(SetupHook h);
    void on_run_event(RunEventHandler h);
    void on_focus(FocusHandler h);

    // Headless use: events and notifications go to these instead of a window; commands that
    // need the window are refused; post_to_main runs the function at once.
    void set_event_sink(std::shared_ptr<EventSink> sink);
    void set_notifier(std::shared_ptr<Notifier> notifier);

    AppHandle handle() const;

    // Opens the window, runs the setup hook once the window is shown and serves the event
    // loop until the window closes, exit() or restart() is called, or SIGINT/SIGTERM arrives.
    // Returns the exit status; after a requested restart it does not return.
    int run(int argc, char** argv);
    // Runs without a window: the calling thread is the main thread (synchronous commands and
    // posted work run there, in order), the setup hook runs once, and the loop ends on
    // exit(), restart() or SIGINT/SIGTERM. For programs that serve the page some other way
    // (the test bridge). Returns the exit status.
    int run_headless();

private:
    void add_state(std::type_index t, std::shared_ptr<void> obj);
    std::shared_ptr<detail::AppCore> core_;
};

}  // namespace pw
