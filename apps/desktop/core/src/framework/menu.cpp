/*
 * Builds the window's menu bar from a table of menus and lets other code list, find and activate
 * its items. menus_for describes the menus with their actions as closures, and make_menu_bar turns
 * that table into GTK widgets. The closures share one heap-allocated MenuState that belongs to the
 * bar, and the window's state events keep it current. What later calls need, such as shortcut
 * names and editing commands, is attached to the widgets, so the table itself is not kept after
 * the build.
 */
#include "framework/menu.hpp"

#include <memory>
#include <string_view>

#include "framework/app.hpp"

namespace pw::detail {
namespace {

// How an item's shortcut is wired: bound in the window's accelerator group, or only shown
// beside the item because the web view handles the key itself.
enum class Keys { None, Bound, Shown };

// The field order matters: the table in menus_for fills these by position, and a bare {} gives an
// empty label and so a separator.
struct Item {
    std::string label;  // with a mnemonic; empty: a separator
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    Keys keys = Keys::None;
    std::function<void()> action;
    // Stored on the widget as a bare pointer, without a copy, so it must be a string that lives as
    // long as the program, such as WebKit's command constants.
    const char* editing = nullptr;  // the web view's editing command the item runs
};

struct Menu {
    std::string label;
    std::vector<Item> items;
};

// The menu closures and the window-state handler hold raw pointers to this, so it has to stay at
// one address for as long as the bar exists.
struct MenuState {
    GtkWindow* window;
    WebKitWebView* view;
    MenuHooks hooks;
    GtkWidget* full_screen_item = nullptr;
    // Both flags are written by on_window_state and not by the menu actions, so they also follow
    // changes made through the window manager or the title bar.
    bool full_screen = false;
    bool maximized = false;
};

// Removes every underscore, so "Cu_t" becomes "Cut". Lookups and listings use this form, which
// means callers name items without mnemonics.
std::string plain(std::string_view mnemonic) {
    std::string out;
    for (char c : mnemonic)
        if (c != '_') out.push_back(c);
    return out;
}

// Accelerator names put modifiers in angle brackets, as in "<Shift>", so they would break the
// markup if inserted unescaped.
std::string xml_text(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out.push_back(c);
    }
    return out;
}

// GTK's shortcuts window listing every item that has a shortcut.
void show_shortcuts(GtkWindow* parent, const std::vector<Menu>& menus) {
    std::string xml = R"(<interface><object class="GtkShortcutsWindow" id="shortcuts"><property name="modal">1</property>
<child><object class="GtkShortcutsSection"><property name="visible">1</property><property name="section-name">main</property>)";
    for (const auto& m : menus) {
        std::string rows;
        for (const auto& it : m.items) {
            // Separators have an empty label, and items such as About have no shortcut to show.
            if (it.label.empty() || it.keys == Keys::None) continue;
            char* accel = gtk_accelerator_name(it.key, it.mods);
            rows += R"(<child><object class="GtkShortcutsShortcut"><property name="visible">1</property><property name="accelerator">)" +
                    xml_text(accel) + R"(</property><property name="title">)" + xml_text(plain(it.label)) +
                    "</property></object></child>";
            g_free(accel);
        }
        // A menu with no shortcuts gets no group, so no bare heading appears.
        if (rows.empty()) continue;
        xml += R"(<child><object class="GtkShortcutsGroup"><property name="visible">1</property><property name="title">)" +
               xml_text(plain(m.label)) + "</property>" + rows + "</object></child>";
    }
    xml += "</object></child></object></interface>";
    // GTK ends the program when this text does not parse, so whatever is put into it has to pass
    // through xml_text first. The -1 means the text is null-terminated.
    GtkBuilder* b = gtk_builder_new_from_string(xml.c_str(), -1);
    GtkWindow* w = GTK_WINDOW(gtk_builder_get_object(b, "shortcuts"));
    gtk_window_set_transient_for(w, parent);
    gtk_widget_show(GTK_WIDGET(w));
    // Drops the builder's references; GTK itself keeps a toplevel window alive until it is
    // destroyed.
    g_object_unref(b);
}

// Greys out the editing items the page cannot run now (asked each time the menu opens).
void refresh_editing(GtkWidget* submenu, gpointer view) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(submenu));
    for (GList* l = children; l; l = l->next) {
        // Set by make_menu_bar on the editing items alone; separators and other items have no such
        // data and are skipped.
        auto* cmd = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "pw-editing"));
        if (!cmd) continue;
        // The answer arrives later from the web process, so until then an item keeps the state it
        // had when the menu last opened.
        webkit_web_view_can_execute_editing_command(
            WEBKIT_WEB_VIEW(view), cmd, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer p) {
                GtkWidget* item = GTK_WIDGET(p);
                // A failed query also yields FALSE, which greys the item out.
                gboolean can = webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                gtk_widget_set_sensitive(item, can);
                // Balances the reference taken when the query was sent, which keeps the item valid
                // even if the menu is destroyed before the answer comes.
                g_object_unref(item);
            },
            g_object_ref(l->data));
    }
    g_list_free(children);
}

// The closures capture the address of st, so the caller must pass the state that the bar will own
// and not a temporary. Editing items name their command twice: once inside the action that runs
// it, once as the text refresh_editing asks about.
std::vector<Menu> menus_for(MenuState& st) {
    const std::string name(kProductName);
    auto* s = &st;
    auto editing = [s](const char* cmd) {
        return [s, cmd] { webkit_web_view_execute_editing_command(s->view, cmd); };
    };
    const auto ctrl = GDK_CONTROL_MASK;
    const auto shift_ctrl = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    std::vector<Menu> menus = {
        {"_" + name,
         {{"_About " + name, 0, {}, Keys::None, [s] { s->hooks.about(); }},
          {},
          {"_Hide " + name, GDK_KEY_h, ctrl, Keys::Bound, [s] { gtk_window_iconify(s->window); }},
          {},
          {"_Quit " + name, GDK_KEY_q, ctrl, Keys::Bound, [s] { s->hooks.quit(); }}}},
        {"_File", {{"_Close Window", GDK_KEY_w, ctrl, Keys::Bound, [s] { gtk_window_close(s->window); }}}},
        {"_Edit",
         {{"_Undo", GDK_KEY_z, ctrl, Keys::Shown, editing(WEBKIT_EDITING_COMMAND_UNDO), WEBKIT_EDITING_COMMAND_UNDO},
          {"_Redo", GDK_KEY_z, shift_ctrl, Keys::Shown, editing(WEBKIT_EDITING_COMMAND_REDO),
           WEBKIT_EDITING_COMMAND_REDO},
          {},
          {"Cu_t", GDK_KEY_x, ctrl, Keys::Shown, editing(WEBKIT_EDITING_COMMAND_CUT), WEBKIT_EDITING_COMMAND_CUT},
          {"_Copy", GDK_KEY_c, ctrl, Keys::Shown, editing(WEBKIT_EDITING_COMMAND_COPY), WEBKIT_EDITING_COMMAND_COPY},
          {"_Paste", GDK_KEY_v, ctrl, Keys::Shown, editing(WEBKIT_EDITING_COMMAND_PASTE),
           WEBKIT_EDITING_COMMAND_PASTE},
          {"Select _All", GDK_KEY_a, ctrl, Keys::Shown, editing(WEBKIT_EDITING_COMMAND_SELECT_ALL),
           WEBKIT_EDITING_COMMAND_SELECT_ALL}}},
        {"_View",
         {{"Enter _Full Screen", GDK_KEY_F11, {}, Keys::Bound, [s] {
               if (s->full_screen) gtk_window_unfullscreen(s->window);
               else gtk_window_fullscreen(s->window);
           }}}},
        {"_Window",
         {{"_Minimize", GDK_KEY_m, ctrl, Keys::Bound, [s] { gtk_window_iconify(s->window); }},
          {"_Zoom", 0, {}, Keys::None, [s] {
               if (s->maximized) gtk_window_unmaximize(s->window);
               else gtk_window_maximize(s->window);
           }},
          {},
          {"_Bring All to Front", 0, {}, Keys::None, [s] { gtk_window_present(s->window); }}}},
        {"_Help", {}},
    };
    // The shortcuts window lists the menus as they are, itself included.
    menus.back().items.push_back({"_Keyboard Shortcuts", GDK_KEY_question, ctrl, Keys::Bound, nullptr});
    // Copied after the shortcuts item was added, so the window lists that item as well. Its action
    // is still empty in the copy; were it set first, the copy would lack nothing visible but the
    // closure could not yet refer to it. Setting it on the original alone also keeps the shared
    // list from holding a reference to itself.
    auto copy = std::make_shared<std::vector<Menu>>(menus);
    menus.back().items.back().action = [s, copy] { show_shortcuts(s->window, *copy); };
    return menus;
}

// p is the heap copy of the item's action made in make_menu_bar; an item without an action does
// nothing.
void run_action(GtkMenuItem*, gpointer p) {
    auto& fn = *static_cast<std::function<void()>*>(p);
    if (fn) fn();
}

// Runs on every state change of the window. The label follows the real state, so while the window
// is full screen the item is found as "Exit Full Screen" and a lookup for "Enter Full Screen"
// fails.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer bar) {
    auto* st = static_cast<MenuState*>(g_object_get_data(G_OBJECT(bar), "pw-menu-state"));
    st->full_screen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    st->maximized = ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    if (st->full_screen_item)
        gtk_menu_item_set_label(GTK_MENU_ITEM(st->full_screen_item),
                                st->full_screen ? "Exit _Full Screen" : "Enter _Full Screen");
    // FALSE lets the event go on to other handlers.
    return FALSE;
}

// Compares both names exactly, without mnemonics, and returns the first match or null. The pointer
// is borrowed from the bar, so the caller must not release it.
GtkMenuItem* find_item(GtkWidget* menu_bar, const std::string& menu, const std::string& item) {
    GtkMenuItem* found = nullptr;
    GList* tops = gtk_container_get_children(GTK_CONTAINER(menu_bar));
    for (GList* t = tops; t && !found; t = t->next) {
        if (plain(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data))) != menu) continue;
        GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
        if (!sub) break;
        GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
        for (GList* i = items; i && !found; i = i->next) {
            // Separators carry no label to compare.
            if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
            const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
            if (l && plain(l) == item) found = GTK_MENU_ITEM(i->data);
        }
        g_list_free(items);
    }
    g_list_free(tops);
    return found;
}

}  // namespace

GtkWidget* make_menu_bar(GtkWindow* window, WebKitWebView* view, MenuHooks hooks) {
    auto* st = new MenuState{window, view, std::move(hooks)};
    GtkWidget* bar = gtk_menu_bar_new();
    // Ties the state's lifetime to the bar: it is deleted when the bar is finalized. The key is
    // the one on_window_state reads.
    g_object_set_data_full(G_OBJECT(bar), "pw-menu-state", st, +[](gpointer p) { delete static_cast<MenuState*>(p); });
    GtkAccelGroup* accels = gtk_accel_group_new();
    // The window takes its own reference to the group, which is why the local one can be released
    // after the loop.
    gtk_window_add_accel_group(window, accels);

    for (auto& m : menus_for(*st)) {
        GtkWidget* top = gtk_menu_item_new_with_mnemonic(m.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), accels);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
        bool has_editing = false;
        for (auto& it : m.items) {
            if (it.label.empty()) {
                gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* w = gtk_menu_item_new_with_mnemonic(it.label.c_str());
            if (it.keys == Keys::Bound) {
                // A bound key activates the item from anywhere in the window, without the menu
                // being open.
                gtk_widget_add_accelerator(w, "activate", accels, it.key, it.mods, GTK_ACCEL_VISIBLE);
            } else if (it.keys == Keys::Shown) {
                // This changes the label's text alone. The key press still reaches the web view,
                // which does the editing itself.
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), it.key, it.mods);
            }
            if (it.keys != Keys::None) {
                char* name = gtk_accelerator_name(it.key, it.mods);
                // Saved for menu_entries; the widget takes over the string and frees it with
                // g_free.
                g_object_set_data_full(G_OBJECT(w), "pw-accel", name, g_free);
            }
            if (it.editing) {
                g_object_set_data(G_OBJECT(w), "pw-editing", const_cast<char*>(it.editing));
                has_editing = true;
            }
            // The item is recognised by its key, so F11 must stay unique in the table or
            // on_window_state would relabel the wrong item.
            if (it.key == GDK_KEY_F11) st->full_screen_item = w;
            // The table dies at the end of the loop, so the action moves into a heap object that
            // the signal connection owns and deletes when the handler is disconnected.
            g_signal_connect_data(w, "activate", G_CALLBACK(run_action), new std::function<void()>(std::move(it.action)),
                                  +[](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
                                  GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(sub), w);
        }
        // Connected just for menus with editing items, so opening the others sends no queries to
        // the page.
        if (has_editing) g_signal_connect(sub, "show", G_CALLBACK(refresh_editing), view);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    g_object_unref(accels);
    // Connecting through the bar removes the handler when the bar goes away. A plain connection
    // could run later and read the deleted MenuState.
    g_signal_connect_object(window, "window-state-event", G_CALLBACK(on_window_state), bar, GConnectFlags(0));
    return bar;
}

// Lists the items in display order, with a separator as an entry whose item name is empty. The
// strings are copies, so the result stays usable after the bar changes, while labels and
// sensitivity are those of the moment of the call.
std::vector<MenuEntry> menu_entries(GtkWidget* menu_bar) {
    std::vector<MenuEntry> out;
    GList* tops = gtk_container_get_children(GTK_CONTAINER(menu_bar));
    for (GList* t = tops; t; t = t->next) {
        std::string menu = plain(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)));
        GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
        if (!sub) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(sub));
        for (GList* i = items; i; i = i->next) {
            MenuEntry e{.menu = menu, .item = {}, .accelerator = {}, .sensitive = true};
            if (!GTK_IS_SEPARATOR_MENU_ITEM(i->data)) {
                e.item = plain(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
                e.sensitive = gtk_widget_get_sensitive(GTK_WIDGET(i->data));
                // Items without a shortcut have no such data, and their accelerator stays empty.
                if (auto* a = static_cast<const char*>(g_object_get_data(G_OBJECT(i->data), "pw-accel")))
                    e.accelerator = a;
            }
            out.push_back(std::move(e));
        }
        g_list_free(items);
    }
    g_list_free(tops);
    return out;
}

// An empty item name asks for the top-level entry of the menu itself. The result is null when
// nothing matches, and otherwise a pointer borrowed from the bar.
GtkWidget* menu_widget(GtkWidget* menu_bar, const std::string& menu, const std::string& item) {
    if (!item.empty()) return GTK_WIDGET(find_item(menu_bar, menu, item));
    GtkWidget* found = nullptr;
    GList* tops = gtk_container_get_children(GTK_CONTAINER(menu_bar));
    for (GList* t = tops; t && !found; t = t->next)
        if (plain(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data))) == menu) found = GTK_WIDGET(t->data);
    g_list_free(tops);
    return found;
}

// Emits the same signal as a click, so the action runs through run_action. True means that the
// item was found, not that its action had an effect.
bool activate_menu_item(GtkWidget* menu_bar, const std::string& menu, const std::string& item) {
    GtkMenuItem* it = find_item(menu_bar, menu, item);
    if (!it) return false;
    gtk_menu_item_activate(it);
    return true;
}

}  // namespace pw::detail
