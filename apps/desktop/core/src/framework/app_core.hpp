#pragma once
// Internal state shared by the App, its handles, the plugins and the window.
#include <atomic>
#include <filesystem>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/app.hpp"

namespace pw::detail {

struct AppCore {
    explicit AppCore(AppConfig c);
    ~AppCore();

    AppConfig config;
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;

    std::mutex mu;  // guards everything below
    std::map<std::type_index, std::shared_ptr<void>> states;
    CommandHandler command;
    SetupHook setup;
    RunEventHandler run_event;
    FocusHandler focus;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<Notifier> notifier;
    std::function<void(std::function<void()>)> post_main;  // empty: run at once
    std::function<void()> quit;                            // ends the event loop (main thread)
    std::function<void(ordered_json options, Responder)> save_dialog;  // set by the window
    std::map<std::string, int, std::less<>> listened;                  // event name -> listeners
    std::map<std::uint64_t, std::string> listeners;                    // listener id -> name
    std::uint64_t next_listener = 1;

    std::shared_ptr<Updater> updater;  // made on first use
    // The program file as started: a restart runs it, also after an update replaced it.
    std::filesystem::path program;

    std::atomic<bool> restart_flag{false};
    void* gui = nullptr;  // the window's state while it exists (main thread only)

    bool has_listener(std::string_view name);
    void clear_listeners();
};

// Handles a "plugin:" call that the permission set let through (main thread).
void handle_plugin(const AppHandle& app, Invocation& inv);

}  // namespace pw::detail
