#pragma once
// Driving the real window from inside a GUI test, step by step on the main thread: waits that
// keep the main loop running, scripts in the page, the save dialog answered as a person
// answers it, and real pointer and key input through xdotool. Header-only: only the GUI test
// programs (which link GTK) include it.
//
//   app.on_run_event([&](const pw::AppHandle& h, pw::RunEvent e) {
//       if (e != pw::RunEvent::Ready) return;
//       ASSERT_TRUE(gtk::wait_for_page(h, "document.readyState === 'complete'"));
//       ...
//       h.exit();
//   });
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/window.hpp"

namespace pw::testing::gtk {

using namespace std::chrono_literals;

// Runs the main loop until `done()` holds or `limit` has passed; true when it holds.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    g_source_remove(tick);
    return ok;
}

// Evaluates a script expression in the page; its value as JSON text.
inline Result<std::string> eval(const AppHandle& app, const std::string& script,
                                std::chrono::milliseconds limit = 30s) {
    auto out = std::make_shared<std::optional<Result<std::string>>>();
    evaluate_in_main_window(app, script, [out](Result<std::string> r) { *out = std::move(r); });
    if (!pump_until([&] { return out->has_value(); }, limit)) return fail("the page did not answer: " + script);
    return **out;
}

// Waits until a script expression in the page is true.
inline bool wait_for_page(const AppHandle& app, const std::string& condition, std::chrono::milliseconds limit = 30s) {
    return pump_until(
        [&] {
            auto r = eval(app, "!!(" + condition + ")", limit);
            return r && *r == "true";
        },
        limit);
}

// One command through the same entry the page's bridge uses, its answer awaited.
inline Result<ordered_json> invoke(const AppHandle& app, const std::string& name,
                                   ordered_json args = ordered_json::object(), std::chrono::milliseconds limit = 60s) {
    auto out = std::make_shared<std::optional<Result<ordered_json>>>();
    Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.responder = Responder([out](Result<ordered_json> r) {
        // Answers may come from a worker thread: they are taken on the main thread.
        auto copy = std::make_shared<Result<ordered_json>>(std::move(r));
        g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
            auto* pair = static_cast<std::pair<std::shared_ptr<std::optional<Result<ordered_json>>>,
                                               std::shared_ptr<Result<ordered_json>>>*>(p);
            *pair->first = std::move(*pair->second);
            delete pair;
            return G_SOURCE_REMOVE;
        }, new std::pair{out, copy}, nullptr);
    });
    app.invoke(std::move(inv));
    if (!pump_until([&] { return out->has_value(); }, limit)) return fail("no answer to " + name);
    return **out;
}

// The whole screen, window manager frames and open menus included, as a PNG file.
inline bool shoot_screen(const std::filesystem::path& png) {
    std::filesystem::create_directories(png.parent_path());
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!pb) return false;
    bool ok = gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return ok;
}

// The page's top-left corner on the screen.
inline std::optional<std::pair<int, int>> page_origin(const AppHandle& app) { return main_page_origin(app); }

// The centre on the screen of the element a script expression gives ("document.querySelector(...)").
inline std::optional<std::pair<int, int>> element_centre(const AppHandle& app, const std::string& element) {
    auto r = eval(app, "(() => { const e = " + element + "; if (!e) return null; const b = e.getBoundingClientRect();"
                           " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]; })()");
    auto origin = page_origin(app);
    if (!r || !origin) return std::nullopt;
    auto v = nlohmann::json::parse(*r, nullptr, false);
    if (!v.is_array() || v.size() != 2) return std::nullopt;
    return std::pair{origin->first + v[0].get<int>(), origin->second + v[1].get<int>()};
}

// Runs xdotool to its end, the main loop kept running meanwhile; true on exit status 0.
inline bool xdotool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> all{"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &pid, &err)) {
        g_clear_error(&err);
        return false;
    }
    auto status = std::make_shared<std::optional<int>>();
    g_child_watch_add(pid, +[](GPid p, gint st, gpointer data) {
        **static_cast<std::shared_ptr<std::optional<int>>*>(data) = st;
        delete static_cast<std::shared_ptr<std::optional<int>>*>(data);
        g_spawn_close_pid(p);
    }, new std::shared_ptr<std::optional<int>>(status));
    if (!pump_until([&] { return status->has_value(); }, 30s)) return false;
    return g_spawn_check_wait_status(**status, nullptr);
}

inline bool click_at(std::pair<int, int> at) {
    // xdotool's --sync waits for a move; with the pointer already there it would wait in vain.
    int x = -1, y = -1;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    if (std::pair{x, y} == at) return xdotool({"click", "1"});
    return xdotool({"mousemove", "--sync", std::to_string(at.first), std::to_string(at.second), "click", "1"});
}

// Keys as xdotool names them ("ctrl+m", "F11").
inline bool press(const std::string& keys) { return xdotool({"key", "--clearmodifiers", keys}); }

// The first mapped toplevel for which `match` holds.
inline GtkWidget* find_toplevel(const std::function<bool(GtkWidget*)>& match) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(l->data)) && match(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
}

inline GtkWidget* wait_for_toplevel(const std::function<bool(GtkWidget*)>& match, std::chrono::milliseconds limit = 30s) {
    GtkWidget* w = nullptr;
    pump_until([&] { return (w = find_toplevel(match)) != nullptr; }, limit);
    return w;
}

// Waits until GTK has painted `widget` (for a screenshot of it).
inline bool wait_drawn(GtkWidget* widget, std::chrono::milliseconds limit = 10s) {
    auto drawn = std::make_shared<bool>(false);
    gulong id = g_signal_connect_data(widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer p) -> gboolean {
        **static_cast<std::shared_ptr<bool>*>(p) = true;
        return FALSE;
    }), new std::shared_ptr<bool>(drawn), +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(p); },
                                        GConnectFlags(G_CONNECT_AFTER));
    gtk_widget_queue_draw(widget);
    // A window closed meanwhile (a transient one) has nothing left to paint.
    bool ok = pump_until([&] { return *drawn || !gtk_widget_get_mapped(widget); }, limit);
    if (g_signal_handler_is_connected(widget, id)) g_signal_handler_disconnect(widget, id);
    // The frame reaches the X server with the next flush.
    gdk_display_sync(gtk_widget_get_display(widget));
    return ok;
}

// Waits until every shown window (menus included) has been painted.
inline bool wait_all_drawn(std::chrono::milliseconds limit = 10s) {
    std::vector<GtkWidget*> shown;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(l->data))) shown.push_back(GTK_WIDGET(g_object_ref(l->data)));
    g_list_free(all);
    bool ok = true;
    for (GtkWidget* w : shown) {
        ok = wait_drawn(w, limit) && ok;
        g_object_unref(w);
    }
    return ok;
}

inline GtkWidget* save_chooser() {
    return find_toplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
}

// Answers the open save dialog as a person does: types the name into the folder and presses
// Save. When the file exists, the dialog asks first; `replace` answers that question.
inline bool answer_save_chooser(const std::filesystem::path& file, bool replace = false) {
    GtkWidget* dlg = wait_for_toplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    if (!dlg) return false;
    // The folder loads before the name goes in, as it has when a person types.
    auto moved = std::make_shared<bool>(false);
    gulong id = g_signal_connect_data(dlg, "current-folder-changed", G_CALLBACK(+[](GtkFileChooser*, gpointer p) {
        **static_cast<std::shared_ptr<bool>*>(p) = true;
    }), new std::shared_ptr<bool>(moved), +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(p); },
                                        GConnectFlags(0));
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), file.parent_path().c_str());
    pump_until([&] { return *moved; }, 10s);
    g_signal_handler_disconnect(dlg, id);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dlg), file.filename().c_str());
    GtkWidget* save = gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
    if (!save) return false;
    // The question runs its own loop inside the click: it is answered from the main loop.
    auto asked = std::make_shared<bool>(false);
    guint answer = 0;
    if (replace) {
        answer = g_timeout_add_full(G_PRIORITY_DEFAULT, 50, +[](gpointer p) -> gboolean {
            GtkWidget* ask = find_toplevel([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); });
            if (!ask) return G_SOURCE_CONTINUE;
            **static_cast<std::shared_ptr<bool>*>(p) = true;
            gtk_dialog_response(GTK_DIALOG(ask), GTK_RESPONSE_ACCEPT);
            return G_SOURCE_REMOVE;
        }, new std::shared_ptr<bool>(asked), +[](gpointer p) { delete static_cast<std::shared_ptr<bool>*>(p); });
    }
    gtk_button_clicked(GTK_BUTTON(save));
    bool closed = pump_until([] { return save_chooser() == nullptr; }, 10s);
    if (replace && !*asked) {
        g_source_remove(answer);
        return false;
    }
    return closed;
}

inline bool cancel_save_chooser() {
    GtkWidget* dlg = wait_for_toplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    if (!dlg) return false;
    GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
    if (!cancel) return false;
    gtk_button_clicked(GTK_BUTTON(cancel));
    return pump_until([] { return save_chooser() == nullptr; }, 10s);
}

}  // namespace pw::testing::gtk
