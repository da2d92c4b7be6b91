#pragma once
// The main window, for tests and diagnostics. Main thread only; nothing while no window exists.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace pw {

struct WindowInfo {
    int width = 0, height = 0;          // current inner size
    int min_width = 0, min_height = 0;  // from the geometry hints
    std::string title;
    std::string uri;  // the page shown
};

std::optional<WindowInfo> main_window_info(const AppHandle& app);
// Asks for a new size; the minimum size still applies.
void resize_main_window(const AppHandle& app, int width, int height);
// Evaluates a script expression in the page and hands over its value as JSON text.
void evaluate_in_main_window(const AppHandle& app, const std::string& script,
                             std::function<void(Result<std::string>)> done);
// Writes the visible page as a PNG file.
void snapshot_main_window(const AppHandle& app, const std::filesystem::path& png,
                          std::function<void(Result<void>)> done);

}  // namespace pw
