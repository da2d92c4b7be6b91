/*
 * Runs the desktop program from logging set-up to exit status. The configuration is built on a
 * helper thread, the hooks are registered, and the event loop then calls back into setup and exit
 * handling. Setup starts a detached thread that keeps rewriting the heartbeat file; the exit event
 * empties the routes file and removes the heartbeat file.
 */
#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>

#include "app_flags.hpp"
#include "commands/dispatcher.hpp"
#include "support/log.hpp"
#include "support/owned_files.hpp"

namespace pw {
namespace {

[[noreturn]] void die(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    // _Exit runs no destructors or atexit handlers, so open output streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(101);
}

// The compiled-in application context, built on a thread with an 8 MiB stack.
AppConfig build_context() {
    struct Job {
        AppConfig config;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t t;
    int rc = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
            static_cast<Job*>(p)->config = AppConfig{};
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) die("unable to create thread with 8MiB stack");
    // The thread writes into job on this stack frame, so the join must precede the read and the
    // return.
    pthread_join(t, nullptr);
    return job.config;
}

}  // namespace

void cleanup_routes(const CorePaths& paths) {
    (void)write_owned_file(paths.routes_file, "", 0644);
    std::error_code ec;
    std::filesystem::remove(paths.heartbeat_file, ec);
}

void start_heartbeat(const CorePaths& paths) {
    try {
        // Path and interval are captured by value because the detached thread outlives paths,
        // which may be a default-argument temporary.
        std::thread([file = paths.heartbeat_file, every = paths.heartbeat_interval] {
            for (;;) {
                (void)write_owned_file(file, "", 0644);
                std::this_thread::sleep_for(every);
            }
        }).detach();
    } catch (const std::system_error&) {
        die("failed to spawn thread");
    }
}

void handle_run_event(const AppHandle&, RunEvent event) {
    if (event == RunEvent::Exit) cleanup_routes();
}

void setup_app(const AppHandle& app) {
    start_heartbeat();
    if (!app.app_data_dir()) die("Failed to get app data dir");
}

int run(int argc, char** argv) {
    init_logging();
    App app(build_context());
    app.on_focus(track_window_focus);
    app.on_setup(setup_app);
    app.on_command(dispatch_command);
    app.on_run_event(handle_run_event);
    return app.run(argc, argv);
}

}  // namespace pw
