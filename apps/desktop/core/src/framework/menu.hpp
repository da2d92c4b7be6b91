#pragma once
// The window's menu bar: the application menu and File, Edit, View, Window and Help, each item
// bound to the window, the web view's editing commands or the application's exit.
#include <functional>
#include <gtk/gtk.h>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

#include "framework/window.hpp"

namespace pw::detail {

struct MenuHooks {
    std::function<void()> quit;   // the normal exit path
    std::function<void()> about;  // the About window
};

// Builds the menu bar and adds its accelerators to `window`. The editing shortcuts stay with
// the web view (the page sees those keys first); the menu only shows them.
GtkWidget* make_menu_bar(GtkWindow* window, WebKitWebView* view, MenuHooks hooks);

std::vector<MenuEntry> menu_entries(GtkWidget* menu_bar);
// Activates one item as a click on it would; false when there is none by that name.
bool activate_menu_item(GtkWidget* menu_bar, const std::string& menu, const std::string& item);
// The title of one menu (`item` empty) or one of its items, or none.
GtkWidget* menu_widget(GtkWidget* menu_bar, const std::string& menu, const std::string& item);

}  // namespace pw::detail
