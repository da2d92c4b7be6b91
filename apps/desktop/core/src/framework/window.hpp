#pragma once
// The main window, for tests and diagnostics. Main thread only; nothing while no window exists.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace pw {

struct WindowInfo {
    int width = 0, height = 0;          // the page's area (the window less its menu bar)
    int min_width = 0, min_height = 0;  // from the geometry hints
    std::string title;
    std::string uri;  // the page shown
    bool minimized = false, maximized = false, full_screen = false;
};

std::optional<WindowInfo> main_window_info(const AppHandle& app);
// Asks for a new size; the minimum size still applies.
void resize_main_window(const AppHandle& app, int width, int height);
// Evaluates a script expression in the page and hands over its value as JSON text.
void evaluate_in_main_window(const AppHandle& app, const std::string& script,
                             std::function<void(Result<std::string>)> done);
// The X11 window id of the main window, as xprop and xdotool take it; none on another display.
std::optional<unsigned long> main_window_xid(const AppHandle& app);

// One item of the menu bar.
struct MenuEntry {
    std::string menu;         // "PondWisp", "File", "Edit", "View", "Window", "Help"
    std::string item;         // without mnemonics; empty for a separator
    std::string accelerator;  // as GTK names it ("<Primary>q"); empty when none
    bool sensitive = true;
};
std::vector<MenuEntry> main_window_menu(const AppHandle& app);
// Activates one menu item as choosing it does; false when there is none by that name.
bool activate_main_menu_item(const AppHandle& app, const std::string& menu, const std::string& item);
// The page's top-left corner in root-window coordinates.
std::optional<std::pair<int, int>> main_page_origin(const AppHandle& app);
// The centre of a menu's title (`item` empty) or of one of its items while the menu is open,
// in root-window coordinates; none while it is not shown.
std::optional<std::pair<int, int>> main_menu_position(const AppHandle& app, const std::string& menu,
                                                      const std::string& item = {});

// Writes the visible page as a PNG file.
void snapshot_main_window(const AppHandle& app, const std::filesystem::path& png,
                          std::function<void(Result<void>)> done);

}  // namespace pw
