#pragma once
// Start-up, run loop and exit of pondwisp-desktop.
#include <chrono>
#include <filesystem>

#include "framework/app.hpp"

namespace pw {

inline constexpr const char* kRoutesFile = "/tmp/pondwisp-routes";
inline constexpr const char* kHeartbeatFile = "/tmp/pondwisp-heartbeat";

struct CorePaths {
    std::filesystem::path routes_file = kRoutesFile;
    std::filesystem::path heartbeat_file = kHeartbeatFile;
    std::chrono::milliseconds heartbeat_interval{2000};
};

// The program: logging, managed objects, the window and its event loop. Returns the exit status.
int run(int argc, char** argv);
// The setup hook, on the main thread once the window exists. Never fails.
void setup_app(const AppHandle& app);
// Empties the routes file and removes the heartbeat file; never fails.
void cleanup_routes(const CorePaths& paths = {});
// Starts the detached thread that rewrites the heartbeat file; returns at once.
void start_heartbeat(const CorePaths& paths = {});
// Calls cleanup_routes for the exit event; every other event is ignored.
void handle_run_event(const AppHandle& app, RunEvent event);

}  // namespace pw
