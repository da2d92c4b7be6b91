#pragma once
// The application's compiled-in description: its identity, its one window, the plugins in
// their order of registration with their settings, and the update settings. Read-only.
#include <array>
#include <span>
#include <string_view>

namespace pw {

struct WindowSettings {
    std::string_view label;  // the permission set applies to this label
    std::string_view title;
    std::string_view page;   // "index.html": the bare origin of the embedded files
    int width, height;       // inner size, logical pixels
    int min_width, min_height;
    bool resizable, maximizable, minimizable, closable, decorations;
};

struct UpdaterSettings {
    std::string_view endpoint;  // the HTTPS address of the update manifest
    std::string_view pubkey;    // a minisign public-key file as Base64; empty: updates are off
};

struct BundleSettings {
    std::array<std::string_view, 5> icons;  // the icon files, for packaging (apps/desktop/core/)
    int window_icon_width, window_icon_height;  // the default window icon, 8-bit RGBA
};

struct AppContext {
    std::string_view product_name;
    std::string_view version;  // the one copy: the build's project version
    std::string_view identifier;
    std::string_view description;
    std::string_view package_name;
    std::string_view authors;
    WindowSettings window;
    std::string_view dev_url;        // build settings, unused by the running program
    std::string_view frontend_dist;
    BundleSettings bundle;
    std::array<std::string_view, 6> plugins;  // in the order they are registered
    std::string_view shell_open_scope;        // targets "plugin:shell|open" accepts
    UpdaterSettings updater;
};

inline constexpr AppContext kAppContext{
    .product_name = "PondWisp",
    .version = PW_VERSION,
    .identifier = "com.pondwisp.desktop",
    .description = "PondWisp - Local domain publishing and tunneling",
    .package_name = "pondwisp-desktop",
    .authors = "",
    .window = {.label = "main", .title = "PondWisp", .page = "index.html", .width = 1200, .height = 800,
               .min_width = 900, .min_height = 600, .resizable = true, .maximizable = true,
               .minimizable = true, .closable = true, .decorations = true},
    .dev_url = "http://localhost:1420",
    .frontend_dist = "../dist",
    .bundle = {.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"},
               .window_icon_width = 130, .window_icon_height = 131},
    .plugins = {"shell", "dialog", "autostart", "notification", "updater", "process"},
    .shell_open_scope = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)",
    .updater = {.endpoint = PW_UPDATER_ENDPOINT, .pubkey = PW_UPDATER_PUBKEY},
};

// The default window icon's pixels: width x height x 4 bytes, rows top to bottom, RGBA not
// premultiplied (made by the build from icons/window-icon.rgba).
std::span<const unsigned char> default_window_icon_pixels();

}  // namespace pw
