/*
 * Answers the page's plugin commands. handle_plugin splits a name such as plugin:event|listen into
 * plugin and operation, and the matching branch or helper answers through the invocation's
 * Responder. The event listeners, the shared updater and the save dialog hook live in the AppCore
 * and are reached under its mutex, which is released before an answer goes out. Updater work runs
 * as coroutines on the application's executor and answers on completion. The functions outside the
 * anonymous namespace supply the updater's settings, the rule for links that may open and the
 * autostart entry's text.
 */
#include "framework/plugins.hpp"

#include <boost/asio/co_spawn.hpp>
#include <regex>

#include "framework/app_core.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/owned_files.hpp"
#include "support/process.hpp"

namespace pw {
namespace {

spdlog::logger& log() { return logger(log_targets::kPlugins); }

// Arguments arrive either flat or inside "options".
const ordered_json& options_of(const ordered_json& args) {
    // Static because the function returns a reference, which must stay valid after the call.
    static const ordered_json empty = ordered_json::object();
    if (!args.is_object()) return empty;
    auto it = args.find("options");
    if (it != args.end() && it->is_object()) return *it;
    return args;
}

// A missing key and a value that is not a string both give nullopt; numbers are not converted.
std::optional<std::string> text_arg(const ordered_json& o, const char* key) {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Quotes one argument of a desktop entry's Exec key, then escapes it for the string value.
std::string exec_quote(const std::string& arg) {
    // Two passes, in this order: /opt/a$b is first quoted as "/opt/a\$b", then the string escape
    // doubles the backslash, giving "/opt/a\\$b". A literal backslash ends up as four, and a
    // percent sign is doubled so that it is not read as a field code.
    std::string q = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') q.push_back('\\');
        q.push_back(c);
    }
    q.push_back('"');
    std::string out;
    for (char c : q) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out.push_back(c);
    }
    return out;
}

Result<std::filesystem::path> program_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the program: " + ec.message());
    return exe;
}

// The entry file is the whole state: autostart counts as enabled exactly when a regular file is
// there.
void autostart(const AppHandle& app, std::string_view op, const Responder& r) {
    auto file = app.autostart_dir() / kAutostartFile;
    std::error_code ec;
    if (op == "is_enabled") {
        r.resolve(std::filesystem::is_regular_file(file, ec));
    } else if (op == "enable") {
        auto exe = program_path();
        if (!exe) return r.reject(exe.error().message);
        auto entry = autostart_entry(*exe);
        if (!entry) return r.reject(entry.error().message);
        // The error code is not looked at here; if the directory is still missing, the write below
        // fails and its message reaches the page.
        std::filesystem::create_directories(file.parent_path(), ec);
        auto w = write_file_atomic(file, *entry, 0644);
        if (!w) return r.reject(w.error().message);
        r.resolve(nullptr);
    } else {  // disable
        // remove returns false without an error when there is no file, so disabling twice still
        // resolves.
        if (!std::filesystem::remove(file, ec) && ec) return r.reject(ec.message());
        r.resolve(nullptr);
    }
}

void notification(const AppHandle& app, std::string_view op, const ordered_json& args, const Responder& r) {
    if (op == "notify" || op == "show") {
        const auto& o = options_of(args);
        app.notify(text_arg(o, "title").value_or(""), text_arg(o, "body").value_or(""));
        r.resolve(nullptr);
    } else if (op == "is_permission_granted") {
        // There is no permission prompt behind these operations, so the page is told at once that
        // it may notify.
        r.resolve(true);
    } else if (op == "request_permission" || op == "permission_state") {
        r.resolve("granted");
    } else {
        r.reject("plugin:notification|" + std::string(op) + " is not supported");
    }
}

// listeners maps an id to its event name and listened counts the ids per name; both change under
// one lock so that they agree. Two listens on the same name count 2, and the name disappears with
// the second unlisten.
void event(const AppHandle& app, std::string_view op, const ordered_json& args, const Responder& r) {
    auto name = text_arg(args, "event");
    auto& core = app.core();
    if (op == "listen") {
        if (!name || !is_valid_event_name(*name)) return r.reject("invalid event name");
        std::uint64_t id;
        {
            std::lock_guard lk(core.mu);
            id = core.next_listener++;
            core.listeners[id] = *name;
            ++core.listened[*name];
        }
        r.resolve(id);
    } else if (op == "unlisten") {
        std::uint64_t id = 0;
        if (auto it = args.find("eventId"); it != args.end() && it->is_number_unsigned())
            id = it->get<std::uint64_t>();
        {
            std::lock_guard lk(core.mu);
            if (auto it = core.listeners.find(id); it != core.listeners.end()) {
                // The count goes first because it->second, the name, belongs to the entry that the
                // next line erases. An unknown id changes nothing and is still answered with null.
                if (--core.listened[it->second] <= 0) core.listened.erase(it->second);
                core.listeners.erase(it);
            }
        }
        r.resolve(nullptr);
    } else {  // emit, emit_to
        if (!name) return r.reject("invalid event name");
        ordered_json payload = nullptr;
        if (auto it = args.find("payload"); it != args.end()) payload = *it;
        auto e = app.emit(*name, payload);
        if (!e) return r.reject(e.error().message);
        r.resolve(nullptr);
    }
}

// Created on first use under the lock, so concurrent commands share one Updater, and a rid from a
// check is looked up in the same object later.
std::shared_ptr<Updater> updater_of(const AppHandle& app) {
    auto& core = app.core();
    std::lock_guard lk(core.mu);
    if (!core.updater) core.updater = std::make_shared<Updater>(core.config.updater);
    return core.updater;
}

void updater(const AppHandle& app, std::string_view op, const ordered_json& args, const Responder& r) {
    auto u = updater_of(app);
    // Handles an exception that escaped the coroutine. True means the page has been answered, so
    // the caller must not answer again.
    auto unexpected = [r](std::exception_ptr e) {
        if (!e) return false;
        r.reject("The updater failed unexpectedly");
        return true;
    };
    if (op == "check") {
        // The completion handler holds u, which keeps the Updater alive while its coroutine runs.
        boost::asio::co_spawn(app.executor(), u->check(), [u, r, unexpected](std::exception_ptr e, Result<ordered_json> res) {
            if (!unexpected(e)) r.answer(std::move(res));
        });
    } else if (op == "download_and_install") {
        auto rid = args.find("rid");
        if (rid == args.end() || !rid->is_number_unsigned()) return r.reject("missing the update's rid");
        // onEvent is optional: without it progress is dropped, but a value that is not a channel
        // rejects the command before any download starts.
        std::optional<std::uint64_t> channel;
        if (auto ch = args.find("onEvent"); ch != args.end()) {
            channel = channel_id(*ch);
            if (!channel) return r.reject("onEvent is not a channel");
        }
        auto progress = [app, channel](const ordered_json& m) {
            if (channel) app.send_channel(*channel, m);
        };
        boost::asio::co_spawn(app.executor(), u->download_and_install(rid->get<std::uint64_t>(), progress),
                              [u, r, unexpected](std::exception_ptr e, Result<void> res) {
                                  if (unexpected(e)) return;
                                  if (res) r.resolve(nullptr);
                                  else r.reject(res.error().message);
                              });
    } else {
        r.reject("plugin:updater|" + std::string(op) + " is not supported");
    }
}

}  // namespace

UpdaterConfig updater_settings() {
    UpdaterConfig c;
    c.endpoint = std::string(kAppContext.updater.endpoint);
    c.pubkey = std::string(kAppContext.updater.pubkey);
    c.current_version = std::string(kAppContext.version);
    return c;
}

bool shell_open_allowed(std::string_view target) {
    // Compiled once, on the first call. regex_search accepts a match at any position, so tying the
    // match to the start of the link is up to the pattern.
    static const std::regex pattern(std::string(kAppContext.shell_open_scope));
    // No control characters: the opener gets the link as one argument and nothing else.
    for (unsigned char c : target)
        if (c < 0x20 || c == 0x7f) return false;
    return std::regex_search(target.begin(), target.end(), pattern);
}

Result<std::string> autostart_entry(const std::filesystem::path& exe) {
    // The entry is a file of lines, so a newline in the path would end Exec and start another key;
    // such a path is refused rather than escaped.
    std::string p = exe.string();
    for (unsigned char c : p)
        if (c < 0x20) return fail("the program path cannot go into an autostart entry");
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + std::string(kProductName) + "\n"
           "Comment=" + std::string(kProductName) + " startup script\n"
           "Exec=" + exec_quote(p) + "\n"
           "StartupNotify=false\n"
           "Terminal=false\n";
}

namespace detail {

void handle_plugin(const AppHandle& app, Invocation& inv) {
    // For plugin:event|listen the bar is at 12, so plugin is the 5 characters from 7, "event", and
    // op is "listen". The name must have at least the 7 characters of the prefix, or substr
    // throws. Both views point into inv.name and are valid only as long as it is.
    std::string_view full = inv.name;
    auto bar = full.find('|');
    std::string_view plugin = full.substr(7, bar - 7);
    std::string_view op = full.substr(bar + 1);
    const Responder& r = inv.responder;
    const ordered_json& args = inv.args;

    if (plugin == "app") {
        if (op == "version") return r.resolve(std::string(kAppVersion));
        if (op == "name") return r.resolve(std::string(kProductName));
        if (op == "identifier") return r.resolve(std::string(kAppIdentifier));
    } else if (plugin == "event") {
        return event(app, op, args, r);
    } else if (plugin == "shell" && op == "open") {
        auto target = text_arg(args, "path");
        if (!target) return r.reject("missing the link to open");
        if (!shell_open_allowed(*target))
            return r.reject("Not allowed to open " + *target + ": only web, mail and telephone links open");
        auto s = spawn_detached({"xdg-open", *target});
        if (!s) {
            log().warn("Could not open {}: {}", *target, s.error().message);
            return r.reject(s.error().message);
        }
        return r.resolve(nullptr);
    } else if (plugin == "dialog" && op == "save") {
        // Copied under the lock and called after it, because detach_gui clears the hook under the
        // same mutex and the dialog code should not run while holding it.
        std::function<void(ordered_json, Responder)> dlg;
        {
            std::lock_guard lk(app.core().mu);
            dlg = app.core().save_dialog;
        }
        if (!dlg) return r.reject("no window for a dialog");
        return dlg(options_of(args), r);
    } else if (plugin == "autostart") {
        return autostart(app, op, r);
    } else if (plugin == "notification") {
        return notification(app, op, args, r);
    } else if (plugin == "process" && op == "restart") {
        // Answered first, since a restart ends the page that is waiting for the answer.
        r.resolve(nullptr);
        return app.restart();
    } else if (plugin == "updater") {
        return updater(app, op, args, r);
    }
    // Unknown plugins end up here, and so do known ones whose operation matched no branch above.
    r.reject(std::string(full) + " is not supported");
}

}  // namespace detail
}  // namespace pw
