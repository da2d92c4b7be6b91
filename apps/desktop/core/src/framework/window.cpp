/*
 * Runs the GTK main loop around one web view that shows the application's page. App::run attaches
 * a Gui to the core, builds the view and window, loads the page and, after the loop, detaches the
 * hooks before destroying the window. Page messages go from on_script_message to
 * AppHandle::invoke; their answers, like events and notifications, come back through MainQueue, so
 * that GTK and WebKit are called on the main thread. Navigation stays within the application's
 * origin, and downloads use the same chooser as the save dialog. The public functions read the Gui
 * pointer without a lock and belong on the main thread.
 */
#include "framework/window.hpp"

#include <cairo.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <linux/close_range.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "framework/app_core.hpp"
#include "framework/assets.hpp"
#include "framework/bridge_script.hpp"
#include "framework/menu.hpp"
#include "framework/plugins.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/process.hpp"

namespace pw {
namespace {

spdlog::logger& log() { return logger(log_targets::kWindow); }

// One FIFO of work for the main thread: command answers, events and posted functions keep
// the order in which they were queued, whatever thread queued them.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    // Callable from any thread. Only the push that finds no drain pending adds an idle source:
    // three pushes before the loop turns make one source that runs all three functions.
    void push(std::function<void()> fn) {
        bool schedule = false;
        {
            std::lock_guard lk(mu_);
            q_.push_back(std::move(fn));
            if (!scheduled_) scheduled_ = schedule = true;
        }
        if (schedule) {
            // The source owns this heap copy, so the queue outlives a pending drain; the destroy
            // notify deletes it when the source goes.
            auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
            // G_PRIORITY_DEFAULT ranks above GTK's redraws and ordinary idle work, so answers do
            // not wait for the loop to become idle.
            g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, self,
                            [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
        }
    }

private:
    // Runs functions one by one until the queue is empty, including those pushed meanwhile.
    static gboolean drain(gpointer p) {
        auto& self = *static_cast<std::shared_ptr<MainQueue>*>(p);
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lk(self->mu_);
                if (self->q_.empty()) {
                    // Cleared under the same lock as the empty check: a concurrent push is either
                    // seen by this drain or schedules a new one, and no function is left waiting.
                    self->scheduled_ = false;
                    return G_SOURCE_REMOVE;
                }
                fn = std::move(self->q_.front());
                self->q_.pop_front();
            }
            // Called without the lock, so that the function itself may push.
            fn();
        }
    }
    std::mutex mu_;
    std::deque<std::function<void()>> q_;
    bool scheduled_ = false;
};

// Lives on the stack of App::run. Signal handlers and hooks keep its raw address, so detach_gui
// and destroy_window must have run before it goes.
struct Gui {
    std::shared_ptr<detail::AppCore> core;
    AppHandle app;
    std::shared_ptr<MainQueue> queue;
    const AssetTable* assets = nullptr;
    GtkWidget* window = nullptr;  // null once destroyed
    GtkWidget* menu_bar = nullptr;
    // Owned by the window's box once packed, so it goes with the window; check window before using
    // it.
    WebKitWebView* view = nullptr;
    // Holds a reference of its own, released in destroy_window.
    WebKitUserContentManager* ucm = nullptr;
    GdkPixbuf* icon = nullptr;
    // Kept because the handler sits on the default web context, which outlives this run and must
    // be disconnected by id.
    gulong download_handler = 0;
    bool notify_ready = false;
};

bool is_app_blob(std::string_view uri) {
    constexpr std::string_view blob = "blob:";
    return uri.starts_with(blob) && uri.substr(blob.size()).starts_with(kAppOrigin) &&
           (uri.size() == blob.size() + kAppOrigin.size() || uri[blob.size() + kAppOrigin.size()] == '/');
}

bool is_app_uri(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    auto rest = uri.substr(kAppOrigin.size());
    // The origin must end here; a longer host that merely begins with the same text is another
    // site.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Delivers events to the page's listeners as JSON text arguments.
class WindowEvents final : public EventSink {
public:
    // The core is held weakly because it owns this sink; a shared pointer would make a cycle that
    // never frees either.
    explicit WindowEvents(std::shared_ptr<MainQueue> q, std::weak_ptr<detail::AppCore> core)
        : queue_(std::move(q)), core_(std::move(core)) {}
    void emit(std::string_view event, const ordered_json& payload) override {
        // The payload becomes text on the calling thread, so the queued function does not depend
        // on the caller's object.
        queue_->push([core = core_, name = std::string(event), text = dump_json(payload)] {
            auto c = core.lock();
            // Checked at delivery, not when queued: the window may be detached or the page
            // replaced by then. Channel messages skip the listener test because they are addressed
            // by channel id and not through listen.
            if (!c || !c->gui || (name != kChannelEvent && !c->has_listener(name))) return;
            auto* gui = static_cast<Gui*>(c->gui);
            GVariantDict d;
            g_variant_dict_init(&d, nullptr);
            g_variant_dict_insert(&d, "name", "s", name.c_str());
            g_variant_dict_insert(&d, "payload", "s", text.c_str());
            // Name and payload travel as function arguments rather than as part of the script, so
            // they need no escaping. The guard in the script makes the call do nothing where the
            // bridge is absent.
            webkit_web_view_call_async_javascript_function(
                gui->view, "window.__PONDWISP_INTERNAL__ && window.__PONDWISP_INTERNAL__.emit(name, payload);",
                -1, g_variant_dict_end(&d), nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

private:
    std::shared_ptr<MainQueue> queue_;
    std::weak_ptr<detail::AppCore> core_;
};

class DesktopNotifier final : public Notifier {
public:
    explicit DesktopNotifier(std::shared_ptr<MainQueue> q) : queue_(std::move(q)) {}
    void notify(std::string_view title, std::string_view body) override {
        queue_->push([t = std::string(title), b = std::string(body)] {
            // libnotify is initialised by the first notification. If that fails this one is
            // dropped and the next tries again.
            if (!notify_is_initted() && !notify_init(std::string(kProductName).c_str())) return;
            NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
            GError* err = nullptr;
            if (!notify_notification_show(n, &err)) {
                log().debug("Notification not shown: {}", err ? err->message : "unknown error");
                g_clear_error(&err);
            }
            g_object_unref(n);
        });
    }

private:
    std::shared_ptr<MainQueue> queue_;
};

// ---- asset scheme ----

void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
    auto* gui = static_cast<Gui*>(data);
    AssetResponse r = resolve_asset(*gui->assets, webkit_uri_scheme_request_get_uri(req));
    // g_bytes_new copies the body, since WebKit may read the stream after r has gone out of scope.
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", r.content_type.c_str());
    for (auto& [k, v] : r.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    // The response takes over the headers, so they are not released below with the objects this
    // function still owns.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- command bridge ----

// The pending reply of one page call; released on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
    // Takes references of its own, because the answer usually comes after the signal handler has
    // returned.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
    // The last holder may be a Responder on a worker thread, so both references are handed to the
    // main loop to be released there.
    ~PendingReply() {
        auto* r = reply;
        auto* c = ctx;
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
            webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(p));
            return G_SOURCE_REMOVE;
        }, r, nullptr);
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
            g_object_unref(p);
            return G_SOURCE_REMOVE;
        }, c, nullptr);
    }
    // Must run on the main thread; on_script_message sees to that by calling it only from the
    // queue.
    void send(const std::string& text) {
        JSCValue* v = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
};

// Turns one page message into an Invocation. TRUE tells WebKit that the reply is taken care of,
// even though it may be sent later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* gui = static_cast<Gui*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // A weak reference, so a command still running does not keep the queue alive; once the queue
    // is gone its answer is dropped.
    std::weak_ptr<MainQueue> queue = gui->queue;
    Responder responder([pending, queue](Result<ordered_json> r) {
        auto q = queue.lock();
        if (!q) return;
        // The answer is turned into text on the answering thread; only the WebKit call waits for
        // the main thread.
        q->push([pending, text = invocation_answer_text(r)] { pending->send(text); });
    });
    const char* uri = webkit_web_view_get_uri(gui->view);
    // Tested before the message is parsed, so a view showing anything but the application's page
    // gets a rejection whatever it sent.
    if (!uri || !is_app_uri(uri)) {
        responder.reject("Commands are accepted only from the application's own page");
        return TRUE;
    }
    Invocation inv;
    inv.responder = responder;
    if (!jsc_value_is_string(value)) {
        responder.reject("invalid command message");
        return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    // A null string becomes empty text, which is not valid JSON and is rejected below like other
    // malformed messages.
    auto msg = parse_json(raw ? raw : "");
    g_free(raw);
    if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
        responder.reject("invalid command message");
        return TRUE;
    }
    inv.name = (*msg)["cmd"].get<std::string>();
    // Absent or null arguments leave inv.args at its default.
    if (auto it = msg->find("args"); it != msg->end() && !it->is_null()) inv.args = *it;
    gui->app.invoke(std::move(inv));
    return TRUE;
}

// ---- navigation lock ----

void open_externally(const std::string& uri) {
    // The same rule as for the page's shell open command, so a clicked link can open nothing that
    // the command could not.
    if (!shell_open_allowed(uri)) return;
    if (auto s = spawn_detached({"xdg-open", uri}); !s) log().warn("Could not open {}: {}", uri, s.error().message);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those about responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* nav =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    std::string uri = u ? u : "";
    // A file the page made itself (a link with "download" to a blob) is saved, never shown.
    if (is_app_blob(uri)) {
        webkit_policy_decision_download(d);
        return TRUE;
    }
    // Only navigation in place is allowed for the application's own pages. A request for a new
    // window falls through and is ignored, even for such a page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
        webkit_policy_decision_use(d);
        return TRUE;
    }
    webkit_policy_decision_ignore(d);
    // Without a click or key press nothing leaves the window, so a script cannot launch the
    // browser by navigating on its own.
    if (webkit_navigation_action_is_user_gesture(nav)) open_externally(uri);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    // A new document has no listeners yet.
    if (ev == WEBKIT_LOAD_COMMITTED) static_cast<Gui*>(data)->core->clear_listeners();
}

void on_active_changed(GObject* w, GParamSpec*, gpointer data) {
    auto* gui = static_cast<Gui*>(data);
    FocusHandler f;
    {
        // The handler is copied under the lock and called after it, so it may use the core without
        // deadlocking.
        std::lock_guard lk(gui->core->mu);
        f = gui->core->focus;
    }
    if (f) f(gtk_window_is_active(GTK_WINDOW(w)));
}

// ---- save dialog and downloads ----

using Chosen = std::function<void(std::optional<std::string>)>;

// GTK's file chooser for saving: a new file or, once the user agrees, an existing one.
void choose_save_path(GtkWindow* parent, const std::string& title, const std::filesystem::path& suggested,
                      const ordered_json& filters, Chosen done) {
    GtkFileChooserNative* dlg =
        gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (suggested.is_absolute() && suggested.has_parent_path())
        gtk_file_chooser_set_current_folder(fc, suggested.parent_path().c_str());
    if (suggested.has_filename()) gtk_file_chooser_set_current_name(fc, suggested.filename().c_str());
    if (filters.is_array()) {
        for (auto& f : filters) {
            if (!f.is_object()) continue;
            // Each filter is an object with a name and extensions: "png" becomes the pattern
            // *.png. Entries of the wrong type are skipped.
            GtkFileFilter* ff = gtk_file_filter_new();
            if (f.contains("name") && f["name"].is_string()) gtk_file_filter_set_name(ff, f["name"].get<std::string>().c_str());
            if (f.contains("extensions") && f["extensions"].is_array())
                for (auto& e : f["extensions"])
                    if (e.is_string()) gtk_file_filter_add_pattern(ff, ("*." + e.get<std::string>()).c_str());
            gtk_file_chooser_add_filter(fc, ff);
        }
    }
    // The chooser answers after this function has returned, so the callback moves to the heap; the
    // response handler takes it back and frees it.
    auto* held = new Chosen(std::move(done));
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
        std::unique_ptr<Chosen> cb(static_cast<Chosen*>(p));
        std::optional<std::string> path;
        // Any other response, including closing the dialog, leaves path empty and so counts as a
        // cancel.
        if (response == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                path = file;
                g_free(file);
            }
        }
        // Drops the reference from gtk_file_chooser_native_new; a native dialog is not owned by
        // GTK or by its parent window.
        g_object_unref(d);
        (*cb)(std::move(path));
    }), held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

void show_save_dialog(Gui* gui, const ordered_json& options, Responder r) {
    std::string title = options.is_object() && options.contains("title") && options["title"].is_string()
                            ? options["title"].get<std::string>()
                            : "Save File";
    std::filesystem::path suggested;
    if (auto it = options.find("defaultPath"); it != options.end() && it->is_string()) suggested = it->get<std::string>();
    ordered_json filters = options.is_object() && options.contains("filters") ? options["filters"] : ordered_json();
    // A cancelled dialog resolves with null instead of rejecting, so the page can tell it from an
    // error.
    choose_save_path(GTK_WINDOW(gui->window), title, suggested, filters, [r](std::optional<std::string> path) {
        if (path) r.resolve(*path);
        else r.resolve(nullptr);
    });
}

// A download the page started: the user picks where it goes, as for any saved file.
gboolean on_decide_destination(WebKitDownload* dl, gchar* suggested, gpointer) {
    // Only the last component counts: a suggested a/../b.txt becomes b.txt. An empty name, "." or
    // ".." is replaced with "download".
    std::filesystem::path name = std::filesystem::path(suggested ? suggested : "").filename();
    if (name.empty() || name == "." || name == "..") name = "download";
    std::filesystem::path folder;
    // The user's download folder if it is set and exists, else the home directory.
    if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && g_file_test(d, G_FILE_TEST_IS_DIR))
        folder = d;
    else
        folder = g_get_home_dir();
    WebKitWebView* view = webkit_download_get_web_view(dl);
    GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    // Keeps the download alive until the user has chosen; the callback releases it on both paths.
    g_object_ref(dl);
    choose_save_path(top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, "Save File", folder / name, nullptr,
                     [dl](std::optional<std::string> path) {
                         if (path) {
                             // The chooser has asked before replacing a file.
                             webkit_download_set_allow_overwrite(dl, TRUE);
                             // WebKit is given a URI; the plain path is passed only when the
                             // conversion fails.
                             char* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
                             webkit_download_set_destination(dl, uri ? uri : path->c_str());
                             g_free(uri);
                         } else {
                             webkit_download_cancel(dl);
                         }
                         g_object_unref(dl);
                     });
    // TRUE claims the decision, so WebKit waits for the destination or the cancel that the
    // chooser's callback supplies.
    return TRUE;
}

void on_download_failed(WebKitDownload* dl, GError* err, gpointer) {
    // WebKit emits "finished" after "failed" as well; the mark stops on_download_finished from
    // logging the file as saved.
    g_object_set_data(G_OBJECT(dl), "pw-failed", GINT_TO_POINTER(1));
    // Cancelling in the chooser also arrives as a failure, but it is the user's choice and not
    // worth a warning.
    if (g_error_matches(err, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
    log().warn("Download failed: {}", log_safe(err ? err->message : "unknown error"));
}

void on_download_finished(WebKitDownload* dl, gpointer) {
    if (g_object_get_data(G_OBJECT(dl), "pw-failed")) return;
    if (const char* dest = webkit_download_get_destination(dl)) log().info("Download saved to {}", log_safe(dest));
}

void on_download_started(WebKitWebContext*, WebKitDownload* dl, gpointer data) {
    // The default context is shared, so downloads of any other view are left alone.
    if (webkit_download_get_web_view(dl) != static_cast<Gui*>(data)->view) return;
    g_signal_connect(dl, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(dl, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(dl, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// GLib calls this from the main loop and not in signal context, so calling GTK is allowed.
// App::run then goes through its normal shutdown.
gboolean on_quit_signal(gpointer) {
    gtk_main_quit();
    // The source must survive, because App::run removes it by id after the loop.
    return G_SOURCE_CONTINUE;
}

// Every descriptor from 3 up closes at exec, so the new image inherits no listener.
void mark_cloexec_from_3() {
    // Marks the descriptors without closing them, so they still work if the exec fails.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    std::error_code ec;
    // Collected first and changed afterwards. The list includes the iterator's own descriptor,
    // which is closed by then; F_GETFD fails for it and it is skipped.
    std::vector<int> fds;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(e.path().filename().c_str());
        if (fd >= 3) fds.push_back(fd);
    }
    for (int fd : fds) {
        int fl = ::fcntl(fd, F_GETFD);
        if (fl >= 0) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    }
}

}  // namespace

namespace {

// Null before attach_gui, after detach_gui and once the user has closed the window, so callers
// need only this one test.
Gui* live_gui(const AppHandle& app) {
    auto* gui = static_cast<Gui*>(app.core().gui);
    return gui && gui->window ? gui : nullptr;
}

// A hidden bar takes no space and counts as 0.
int menu_bar_height(const Gui& gui) {
    return gui.menu_bar && gtk_widget_get_visible(gui.menu_bar) ? gtk_widget_get_allocated_height(gui.menu_bar) : 0;
}

}  // namespace

std::optional<WindowInfo> main_window_info(const AppHandle& app) {
    auto* gui = live_gui(app);
    if (!gui) return std::nullopt;
    WindowInfo w;
    // The size of the page and not of the window, matching the configured sizes and
    // resize_main_window.
    w.width = gtk_widget_get_allocated_width(GTK_WIDGET(gui->view));
    w.height = gtk_widget_get_allocated_height(GTK_WIDGET(gui->view));
    w.min_width = app.config().min_width;
    w.min_height = app.config().min_height;
    if (const char* t = gtk_window_get_title(GTK_WINDOW(gui->window))) w.title = t;
    if (const char* u = webkit_web_view_get_uri(gui->view)) w.uri = u;
    // There is no GdkWindow until the widget is realized; the state flags then keep their
    // defaults.
    if (GdkWindow* g = gtk_widget_get_window(gui->window)) {
        GdkWindowState st = gdk_window_get_state(g);
        w.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
        w.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
        w.full_screen = st & GDK_WINDOW_STATE_FULLSCREEN;
    }
    return w;
}

void resize_main_window(const AppHandle& app, int width, int height) {
    // With a menu bar 25 high, asking for 800 by 600 resizes the window to 800 by 625, which
    // leaves the page 600.
    if (auto* gui = live_gui(app)) gtk_window_resize(GTK_WINDOW(gui->window), width, height + menu_bar_height(*gui));
}

std::optional<unsigned long> main_window_xid(const AppHandle& app) {
    auto* gui = live_gui(app);
    if (!gui) return std::nullopt;
    GdkWindow* w = gtk_widget_get_window(gui->window);
    // Only an X11 window has an XID; under another backend such as Wayland the result is empty.
    if (!w || !GDK_IS_X11_WINDOW(w)) return std::nullopt;
    return static_cast<unsigned long>(gdk_x11_window_get_xid(w));
}

std::vector<MenuEntry> main_window_menu(const AppHandle& app) {
    auto* gui = live_gui(app);
    return gui ? detail::menu_entries(gui->menu_bar) : std::vector<MenuEntry>{};
}

bool activate_main_menu_item(const AppHandle& app, const std::string& menu, const std::string& item) {
    auto* gui = live_gui(app);
    return gui && detail::activate_menu_item(gui->menu_bar, menu, item);
}

namespace {

// Translates a point in the widget to its top-level window, then adds that window's screen origin:
// (10, 25) in a window at (100, 50) gives (110, 75).
std::optional<std::pair<int, int>> on_screen(GtkWidget* widget, int x, int y) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    GdkWindow* win = gtk_widget_get_window(top);
    int tx = 0, ty = 0, ox = 0, oy = 0;
    // An unmapped widget has no place on the screen, which includes an item of a menu that is not
    // open.
    if (!win || !gtk_widget_get_mapped(widget) || !gtk_widget_translate_coordinates(widget, top, x, y, &tx, &ty))
        return std::nullopt;
    gdk_window_get_origin(win, &ox, &oy);
    return std::pair{ox + tx, oy + ty};
}

}  // namespace

std::optional<std::pair<int, int>> main_page_origin(const AppHandle& app) {
    auto* gui = live_gui(app);
    return gui ? on_screen(GTK_WIDGET(gui->view), 0, 0) : std::nullopt;
}

std::optional<std::pair<int, int>> main_menu_position(const AppHandle& app, const std::string& menu,
                                                      const std::string& item) {
    auto* gui = live_gui(app);
    GtkWidget* w = gui ? detail::menu_widget(gui->menu_bar, menu, item) : nullptr;
    if (!w) return std::nullopt;
    // The middle of the item, where a pointer would click it.
    return on_screen(w, gtk_widget_get_allocated_width(w) / 2, gtk_widget_get_allocated_height(w) / 2);
}

void evaluate_in_main_window(const AppHandle& app, const std::string& script,
                             std::function<void(Result<std::string>)> done) {
    auto* gui = live_gui(app);
    // Without a window the callback runs at once, before this function returns; otherwise it runs
    // later from the main loop.
    if (!gui) return done(fail("no window"));
    using Done = std::function<void(Result<std::string>)>;
    webkit_web_view_evaluate_javascript(
        gui->view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
            // Takes back the heap copy made at the call below, so it is freed on the error path
            // and on success.
            std::unique_ptr<Done> cb(static_cast<Done*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
                std::string m = err ? err->message : "evaluation failed";
                g_clear_error(&err);
                return (*cb)(fail(m));
            }
            char* json = jsc_value_to_json(v, 0);
            // Values without a JSON form, such as undefined, give no text and are reported as
            // null.
            std::string text = json ? json : "null";
            g_free(json);
            g_object_unref(v);
            (*cb)(std::move(text));
        },
        new Done(std::move(done)));
}

void snapshot_main_window(const AppHandle& app, const std::filesystem::path& png,
                          std::function<void(Result<void>)> done) {
    auto* gui = live_gui(app);
    if (!gui) return done(fail("no window"));
    struct Ctx {
        std::filesystem::path png;
        std::function<void(Result<void>)> done;
    };
    // Carries the path and the callback over to the asynchronous completion, where the unique_ptr
    // takes ownership.
    auto* ctx = new Ctx{png, std::move(done)};
    webkit_web_view_get_snapshot(gui->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 +[](GObject* src, GAsyncResult* res, gpointer p) {
                                     std::unique_ptr<Ctx> c(static_cast<Ctx*>(p));
                                     GError* err = nullptr;
                                     cairo_surface_t* s =
                                         webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
                                     if (!s) {
                                         std::string m = err ? err->message : "snapshot failed";
                                         g_clear_error(&err);
                                         return c->done(fail(m));
                                     }
                                     // Written on the main thread within the completion, so the
                                     // file is finished when done hears of success.
                                     auto st = cairo_surface_write_to_png(s, c->png.c_str());
                                     cairo_surface_destroy(s);
                                     if (st != CAIRO_STATUS_SUCCESS)
                                         return c->done(fail(cairo_status_to_string(st)));
                                     c->done({});
                                 },
                                 ctx);
}

namespace {

// The core's hooks into the window: posting to the main thread, quitting, events, notifications
// and the save dialog.
void attach_gui(const std::shared_ptr<detail::AppCore>& core, Gui& gui) {
    std::lock_guard lk(core->mu);
    // post_main holds the queue weakly: once the queue is gone, a posted function is dropped.
    std::weak_ptr<MainQueue> wq = gui.queue;
    core->post_main = [wq](std::function<void()> fn) {
        if (auto q = wq.lock()) q->push(std::move(fn));
    };
    core->quit = [] { gtk_main_quit(); };
    // A sink or notifier that was set before the run stays in place.
    if (!core->events) core->events = std::make_shared<WindowEvents>(gui.queue, core);
    if (!core->notifier) core->notifier = std::make_shared<DesktopNotifier>(gui.queue);
    // The raw pointer is valid only while the run lasts; detach_gui clears this hook along with
    // core->gui.
    core->save_dialog = [g = &gui](ordered_json o, Responder r) { show_save_dialog(g, o, std::move(r)); };
    core->gui = &gui;
}

// Takes the hooks away again; returns the run-event handler for the exit event.
RunEventHandler detach_gui(const std::shared_ptr<detail::AppCore>& core) {
    // With gui null, live_gui finds no window and events still queued are dropped on delivery. The
    // handler is returned instead of called here, so that it runs without the lock.
    std::lock_guard lk(core->mu);
    core->gui = nullptr;
    core->save_dialog = nullptr;
    core->quit = nullptr;
    return core->run_event;
}

// The web view: the application's scheme (secure, CORS-enabled), the bridge script and its
// message handler, and the view's settings and signals.
void make_web_view(Gui& gui) {
    // Must run before make_window, which packs the view, and before the first load, which needs
    // the scheme registered.
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, std::string(kAppScheme).c_str(), on_scheme_request, &gui, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kAppScheme).c_str());

    gui.ucm = webkit_user_content_manager_new();
    // Injected at document start, so the bridge is there before the page's own scripts run, and
    // only in the top frame.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(gui.ucm, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(gui.ucm, "script-message-with-reply-received::pondwisp", G_CALLBACK(on_script_message), &gui);
    webkit_user_content_manager_register_script_message_handler_with_reply(gui.ucm, "pondwisp", nullptr);

    // The context and content manager can only be set at construction, hence g_object_new.
    gui.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", gui.ucm, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(gui.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // An empty value counts as not set.
    if (const char* c = std::getenv("PONDWISP_CONSOLE"); c && *c)  // page console lines on stdout
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(gui.view, "decide-policy", G_CALLBACK(on_decide_policy), &gui);
    g_signal_connect(gui.view, "load-changed", G_CALLBACK(on_load_changed), &gui);
    gui.download_handler = g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), &gui);
}

// The default window icon from the application context.
GdkPixbuf* default_icon() {
    auto px = default_window_icon_pixels();
    const int w = kAppContext.bundle.window_icon_width, h = kAppContext.bundle.window_icon_height;
    // Four bytes a pixel: a 32 by 32 icon needs 4096. On a mismatch there is no icon, rather than
    // a read past the data.
    if (px.size() != static_cast<std::size_t>(w) * h * 4) return nullptr;
    // The pixbuf refers to the pixels without copying them, so they must outlive it; no release
    // function is given.
    return gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4, nullptr, nullptr);
}

void show_about(Gui& gui) {
    gtk_show_about_dialog(GTK_WINDOW(gui.window), "program-name", std::string(kProductName).c_str(), "version",
                          std::string(kAppVersion).c_str(), "comments",
                          std::string(kAppContext.description).c_str(), "logo", gui.icon, "title",
                          ("About " + std::string(kProductName)).c_str(), nullptr);
}

// The top-level window: title, icon, the menu bar over the view, sizes, close and focus. The
// configured sizes are the page's; the menu bar adds its own height.
void make_window(Gui& gui, const AppConfig& config) {
    gui.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(gui.window), config.title.c_str());
    gui.icon = default_icon();
    if (gui.icon) gtk_window_set_icon(GTK_WINDOW(gui.window), gui.icon);

    // Quitting from the menu goes through AppHandle::exit, not directly to gtk_main_quit. The bar
    // needs gui.view, so the view must exist already.
    gui.menu_bar = detail::make_menu_bar(GTK_WINDOW(gui.window), gui.view,
                                         {.quit = [app = gui.app] { app.exit(); }, .about = [g = &gui] { show_about(*g); }});
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), gui.menu_bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(gui.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(gui.window), box);
    // Shows the contents only; App::run shows the window itself once its sizes are set and the
    // page is loading.
    gtk_widget_show_all(box);

    // Set on the view, so GTK adds the menu bar's height to the window's minimum by itself.
    gtk_widget_set_size_request(GTK_WIDGET(gui.view), config.min_width, config.min_height);
    int menu_height = 0;
    // The natural height, as nothing has been laid out yet: a page height of 600 and a bar of 25
    // make a window 625 high.
    gtk_widget_get_preferred_height(gui.menu_bar, nullptr, &menu_height);
    gtk_window_set_default_size(GTK_WINDOW(gui.window), config.width, config.height + menu_height);
    g_signal_connect(gui.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
        // Marks the window as gone for live_gui and keeps destroy_window from destroying it twice.
        static_cast<Gui*>(p)->window = nullptr;
        gtk_main_quit();
    }), &gui);
    g_signal_connect(gui.window, "notify::is-active", G_CALLBACK(on_active_changed), &gui);
}

// After the loop: the window goes, and nothing of it calls back into this run.
void destroy_window(Gui& gui) {
    // The default context outlives the Gui, so a handler left on it would be called with a
    // dangling pointer.
    g_signal_handler_disconnect(webkit_web_context_get_default(), gui.download_handler);
    // Our own reference keeps ucm valid here even when the window has already been closed and
    // taken the view with it.
    g_signal_handlers_disconnect_by_data(gui.ucm, &gui);
    if (gui.window) {
        // Must come before the destroy, or the "destroy" handler would call gtk_main_quit with no
        // loop running.
        g_signal_handlers_disconnect_by_data(gui.window, &gui);
        gtk_widget_destroy(gui.window);
        gui.window = nullptr;
    }
    g_object_unref(gui.ucm);
    if (gui.icon) g_object_unref(gui.icon);
}

// Once the loop runs: the setup hook, then the Ready event.
gboolean on_first_idle(gpointer p) {
    auto* g = static_cast<Gui*>(p);
    SetupHook setup;
    RunEventHandler re;
    {
        // Both hooks are copied under the lock and run without it, since setup receives the handle
        // and may use the core.
        std::lock_guard lk(g->core->mu);
        setup = g->core->setup;
        re = g->core->run_event;
    }
    if (setup) setup(g->app);
    if (re) re(g->app, RunEvent::Ready);
    return G_SOURCE_REMOVE;
}

// Starts this program again in place of the process; returns only when that fails.
int restart_program(const detail::AppCore& core, char** argv) {
    // Done just before the exec, when nothing else of this run needs the descriptors. Descriptors
    // 0 to 2 stay open for the new program.
    mark_cloexec_from_3();
    // The file as started, which an update may have replaced; else the running image.
    if (!core.program.empty()) ::execv(core.program.c_str(), argv);
    ::execv("/proc/self/exe", argv);
    // execv returns only on failure, so this is reached when no image could be started; errno
    // comes from the /proc/self/exe attempt.
    std::fprintf(stderr, "Failed to restart %s: %s\n", core.program.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace

int App::run(int argc, char** argv) {
    // Unlike gtk_init, this reports a missing display instead of ending the process, which leaves
    // room for a useful message.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr,
                     "PondWisp needs a graphical display, and none could be opened (DISPLAY is %s). "
                     "Start it from a desktop session or under xvfb-run.\n",
                     std::getenv("DISPLAY") ? "set but unusable" : "not set");
        return 1;
    }
    // A reference held by this function, so the core lasts until the exit event and the restart
    // below.
    auto core = core_;
    AppHandle app(core);
    Gui gui{.core = core, .app = app, .queue = std::make_shared<MainQueue>()};

    // A table from the configuration takes the place of the embedded one. Set before the load,
    // because on_scheme_request dereferences it.
    gui.assets = core->config.assets ? core->config.assets.get() : &AssetTable::embedded();

    // The hooks come first, then the view, then the window that contains it.
    attach_gui(core, gui);
    make_web_view(gui);
    make_window(gui, core->config);
    guint sig_int = g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
    guint sig_term = g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);

    webkit_web_view_load_uri(gui.view, (std::string(kAppOrigin) + "/").c_str());
    gtk_widget_show(gui.window);
    // Only queued here; it runs once gtk_main turns, so the setup hook finds a working loop and an
    // existing window.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_first_idle, &gui, nullptr);

    // Returns after gtk_main_quit, called by a signal, the closed window or the core's quit hook.
    gtk_main();

    g_source_remove(sig_int);
    g_source_remove(sig_term);
    // The hooks go before the window, so nothing can reach it through the core while it is being
    // destroyed.
    auto re = detach_gui(core);
    destroy_window(gui);
    // Sent when the window is already gone; a handler that asks for it gets none.
    if (re) re(app, RunEvent::Exit);
    // exec discards unwritten stdio buffers, so output must be flushed before a restart.
    std::fflush(nullptr);

    if (core->restart_flag) return restart_program(*core, argv);
    return 0;
}

}  // namespace pw
