// Test kind: gui
// The real window's own parts under a display, used as a person uses them: the window icon as
// the X server holds it, the menu bar with each item doing its work (clicked, chosen or by its
// shortcut), and a file the page offers for download saved where the save dialog says.
// Screenshots of the whole screen go to test-artifacts/window-*.png.
#include "framework/window.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

#include "framework/app.hpp"
#include "support/owned_files.hpp"
#include "support/process.hpp"
#include "testing/framework_gtk_driver.hpp"
#include "testing/framework_display.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace gtk = pw::testing::gtk;
using namespace std::chrono_literals;

namespace {

const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>PondWisp test</title>
<script type="module" src="/assets/app.js"></script>
<style>body { font: 16px sans-serif; margin: 24px; } input { font: inherit; margin: 8px; width: 300px; }
button { font: inherit; padding: 8px 16px; }</style>
</head><body>
<input id="a" value="hello menu"><input id="b">
<p id="text">Some text to select</p>
<button id="download" type="button">Download</button>
</body></html>)";

// The tunnel inspector's way: a blob link with "download", clicked from the button's handler.
const char* kScript = R"(
let n = 0;
document.getElementById('download').addEventListener('click', () => {
  n += 1;
  const blob = new Blob([JSON.stringify({ saved: n, text: 'é ✓' }, null, 2)], { type: 'application/json' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = 'probe.json';
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
});
window.ready = true;
)";

std::shared_ptr<pw::AssetTable> probe_assets() {
    auto t = std::make_shared<pw::AssetTable>();
    t->insert("/index.html", kPage);
    t->insert("/assets/app.js", kScript);
    return t;
}

// The window as the test runs it: the probe page, a private data directory, a time limit.
struct Window {
    pw::testing::TempDir tmp;
    std::unique_ptr<pw::App> app;
    std::vector<pw::RunEvent> events;

    explicit Window(std::function<void(const pw::AppHandle&)> script) {
        ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1);
        pw::AppConfig cfg;
        cfg.assets = probe_assets();
        cfg.data_dir = tmp.path() / "app-data";
        app = std::make_unique<pw::App>(cfg);
        app->on_run_event([this, script = std::move(script)](const pw::AppHandle& h, pw::RunEvent e) {
            events.push_back(e);
            if (e != pw::RunEvent::Ready) return;
            if (!gtk::wait_for_page(h, "window.ready === true")) ADD_FAILURE() << "the page never became ready";
            else script(h);
            h.exit();  // also after a failed assertion
        });
        g_timeout_add_seconds(180, +[](gpointer p) -> gboolean {
            ADD_FAILURE() << "the window test ran out of time";
            static_cast<pw::App*>(p)->handle().exit();
            return G_SOURCE_REMOVE;
        }, app.get());
    }
    int run() {
        char arg0[] = "window_actions_test";
        char* argv[] = {arg0, nullptr};
        int status = app->run(1, argv);
        g_source_remove_by_user_data(app.get());
        return status;
    }
};

std::string page(const pw::AppHandle& h, const std::string& js) {
    auto r = gtk::eval(h, js);
    return r ? *r : "error: " + r.error().message;
}

void shoot_screen(const std::string& name) {
    EXPECT_TRUE(gtk::wait_all_drawn());
    EXPECT_TRUE(gtk::shoot_screen(fs::path(PW_TEST_ARTIFACTS) / name)) << name;
}

bool wait_for_window(const pw::AppHandle& h, const std::function<bool(const pw::WindowInfo&)>& state) {
    return gtk::pump_until([&] {
        auto w = pw::main_window_info(h);
        return w && state(*w);
    }, 10s);
}

// Where a menu's title or item is once the window has settled: the same after a repaint.
std::optional<std::pair<int, int>> settled(const pw::AppHandle& h, const std::string& menu, const std::string& item) {
    std::optional<std::pair<int, int>> at, before;
    gtk::pump_until([&] {
        before = at;
        gtk::wait_all_drawn();
        at = pw::main_menu_position(h, menu, item);
        return at && at == before;
    }, 10s);
    return at && at == before ? at : std::nullopt;
}

// Opens a menu by clicking its title and clicks one of its items.
bool click_menu(const pw::AppHandle& h, const std::string& menu, const std::string& item) {
    auto title = settled(h, menu, "");
    if (!title || !gtk::click_at(*title)) return false;
    auto at = settled(h, menu, item);
    return at && gtk::click_at(*at);
}

GtkWidget* open_window_of(GType type) {
    return gtk::wait_for_toplevel([type](GtkWidget* w) { return G_TYPE_CHECK_INSTANCE_TYPE(w, type); }, 10s);
}

}  // namespace

// _NET_WM_ICON as xprop reads it: the default icon of 130 x 131 pixels, pixel for pixel.
TEST(ShellWindowIcon, TheServerHoldsTheDefaultIcon) {
    if (!pw::testing::run_with_display()) return;
    std::string art, numbers;
    Window w([&](const pw::AppHandle& h) {
        auto xid = pw::main_window_xid(h);
        ASSERT_TRUE(xid);
        auto id = std::to_string(*xid);
        auto a = pw::run_process({"xprop", "-id", id, "_NET_WM_ICON"});
        auto n = pw::run_process({"xprop", "-id", id, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"});
        ASSERT_TRUE(a && n);
        art = a->stdout_text;
        numbers = n->stdout_text;
        h.exit();
    });
    ASSERT_EQ(w.run(), 0);
    EXPECT_NE(art.find("_NET_WM_ICON(CARDINAL) = "), std::string::npos) << art.substr(0, 200);
    EXPECT_NE(art.find("Icon (130 x 131):"), std::string::npos) << art.substr(0, 200);

    // "_NET_WM_ICON = 130, 131, ARGB, ARGB, ..."
    auto eq = numbers.find('=');
    ASSERT_NE(eq, std::string::npos) << numbers.substr(0, 200);
    std::vector<std::uint64_t> v;
    std::istringstream in(numbers.substr(eq + 1));
    for (std::string tok; std::getline(in, tok, ',');) v.push_back(std::stoull(tok));
    ASSERT_EQ(v.size(), 2u + 130u * 131u);
    EXPECT_EQ(v[0], 130u);
    EXPECT_EQ(v[1], 131u);
    auto px = pw::default_window_icon_pixels();
    std::size_t differ = 0;
    for (std::size_t i = 0; i < 130u * 131u; ++i) {
        std::uint64_t r = px[i * 4], g = px[i * 4 + 1], b = px[i * 4 + 2], a = px[i * 4 + 3];
        if (v[2 + i] != (a << 24 | r << 16 | g << 8 | b)) ++differ;
    }
    EXPECT_EQ(differ, 0u);
}

// Every menu of the standard bar with its items and shortcuts; the editing items run the web
// view's commands on the focused field; the window items under a window manager.
TEST(ShellWindowMenu, EveryItemDoesItsWork) {
    if (!pw::testing::run_with_display()) return;
    pw::testing::WindowManager wm;
    ASSERT_TRUE(wm.ready());
    std::vector<pw::MenuEntry> entries;
    Window w([&](const pw::AppHandle& h) {
        entries = pw::main_window_menu(h);
        // The menu bar sits over the page, which keeps the configured size.
        auto info = pw::main_window_info(h);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->width, 1200);
        EXPECT_EQ(info->height, 800);
        auto bar = pw::main_menu_position(h, "PondWisp");
        auto origin = pw::main_page_origin(h);
        ASSERT_TRUE(bar && origin);
        EXPECT_LT(bar->second, origin->second);

        // Chosen from the menus: select all and copy in one field, paste into the other.
        ASSERT_EQ(page(h, "document.getElementById('a').focus(), document.activeElement.id"), "\"a\"");
        ASSERT_TRUE(pw::activate_main_menu_item(h, "Edit", "Select All"));
        ASSERT_TRUE(pw::activate_main_menu_item(h, "Edit", "Copy"));
        ASSERT_EQ(page(h, "document.getElementById('b').focus(), document.activeElement.id"), "\"b\"");
        ASSERT_TRUE(pw::activate_main_menu_item(h, "Edit", "Paste"));
        EXPECT_TRUE(gtk::wait_for_page(h, "document.getElementById('b').value === 'hello menu'", 10s))
            << page(h, "document.getElementById('b').value");
        // Cut, then undo and redo it.
        ASSERT_TRUE(pw::activate_main_menu_item(h, "Edit", "Select All"));
        ASSERT_TRUE(pw::activate_main_menu_item(h, "Edit", "Cut"));
        EXPECT_TRUE(gtk::wait_for_page(h, "document.getElementById('b').value === ''", 10s));
        ASSERT_TRUE(pw::activate_main_menu_item(h, "Edit", "Undo"));
        EXPECT_TRUE(gtk::wait_for_page(h, "document.getElementById('b').value === 'hello menu'", 10s));
        ASSERT_TRUE(pw::activate_main_menu_item(h, "Edit", "Redo"));
        EXPECT_TRUE(gtk::wait_for_page(h, "document.getElementById('b').value === ''", 10s));
        // What was cut is on the clipboard: pasted at the end of the first field.
        ASSERT_EQ(page(h, "(() => { const a = document.getElementById('a'); a.focus();"
                          " a.setSelectionRange(a.value.length, a.value.length); return document.activeElement.id; })()"),
                  "\"a\"");
        ASSERT_TRUE(pw::activate_main_menu_item(h, "Edit", "Paste"));
        EXPECT_TRUE(gtk::wait_for_page(h, "document.getElementById('a').value === 'hello menuhello menu'", 10s))
            << page(h, "document.getElementById('a').value");

        // Clicked with the pointer: Edit, then Select All, selects the page's text.
        ASSERT_EQ(page(h, "document.activeElement.blur(), getSelection().removeAllRanges(), getSelection().toString()"),
                  "\"\"");
        auto title = settled(h, "Edit", "");
        ASSERT_TRUE(title);
        ASSERT_TRUE(gtk::click_at(*title));
        // The open menu greys out what cannot be done with nothing selected.
        EXPECT_TRUE(gtk::pump_until([&] {
            for (auto& e : pw::main_window_menu(h))
                if (e.menu == "Edit" && e.item == "Cut") return !e.sensitive;
            return false;
        }, 10s));
        auto item = settled(h, "Edit", "Select All");
        ASSERT_TRUE(item);
        shoot_screen("window-menu-edit.png");
        ASSERT_TRUE(gtk::click_at(*item));
        EXPECT_TRUE(gtk::wait_for_page(h, "getSelection().toString().includes('Some text to select')", 10s));

        // Window: Ctrl+M minimizes, Bring All to Front shows it again; Zoom maximizes and back.
        ASSERT_TRUE(gtk::press("ctrl+m"));
        EXPECT_TRUE(wait_for_window(h, [](auto& i) { return i.minimized; }));
        ASSERT_TRUE(pw::activate_main_menu_item(h, "Window", "Bring All to Front"));
        EXPECT_TRUE(wait_for_window(h, [](auto& i) { return !i.minimized; }));
        ASSERT_TRUE(gtk::press("ctrl+h"));  // Hide PondWisp
        EXPECT_TRUE(wait_for_window(h, [](auto& i) { return i.minimized; }));
        ASSERT_TRUE(pw::activate_main_menu_item(h, "Window", "Bring All to Front"));
        EXPECT_TRUE(wait_for_window(h, [](auto& i) { return !i.minimized; }));
        ASSERT_TRUE(click_menu(h, "Window", "Zoom"));
        EXPECT_TRUE(wait_for_window(h, [](auto& i) { return i.maximized && i.width > 1200; }));
        ASSERT_TRUE(pw::activate_main_menu_item(h, "Window", "Zoom"));
        EXPECT_TRUE(wait_for_window(h, [](auto& i) { return !i.maximized && i.width == 1200 && i.height == 800; }));

        // View: full screen from the menu, the item then reads "Exit Full Screen"; F11 leaves.
        ASSERT_TRUE(click_menu(h, "View", "Enter Full Screen"));
        EXPECT_TRUE(wait_for_window(h, [](auto& i) { return i.full_screen && i.width == 1400; }));
        EXPECT_TRUE(gtk::pump_until([&] {
            for (auto& e : pw::main_window_menu(h))
                if (e.menu == "View" && e.item == "Exit Full Screen") return true;
            return false;
        }, 10s));
        ASSERT_TRUE(gtk::press("F11"));
        EXPECT_TRUE(wait_for_window(h, [](auto& i) { return !i.full_screen && i.width == 1200; }));

        // PondWisp > About: GTK's about window with the version and the icon.
        ASSERT_TRUE(click_menu(h, "PondWisp", "About PondWisp"));
        GtkWidget* about = open_window_of(GTK_TYPE_ABOUT_DIALOG);
        ASSERT_TRUE(about);
        EXPECT_STREQ(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(about)), "0.1.30");
        EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(about)), "PondWisp");
        EXPECT_TRUE(gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(about)));
        shoot_screen("window-about.png");
        gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_DELETE_EVENT);
        EXPECT_TRUE(gtk::pump_until([&] { return !gtk_widget_get_mapped(about); }, 10s));

        // Help > Keyboard Shortcuts, by its own shortcut: GTK's shortcuts window.
        ASSERT_TRUE(gtk::press("ctrl+question"));
        GtkWidget* keys = open_window_of(GTK_TYPE_SHORTCUTS_WINDOW);
        ASSERT_TRUE(keys);
        shoot_screen("window-shortcuts.png");
        gtk_widget_destroy(keys);

        // File > Close Window ends the run through the exit path.
        ASSERT_TRUE(click_menu(h, "File", "Close Window"));
    });
    ASSERT_EQ(w.run(), 0);
    EXPECT_EQ(w.events, (std::vector<pw::RunEvent>{pw::RunEvent::Ready, pw::RunEvent::Exit}));

    struct Want {
        std::string menu, item, accelerator;
    };
    const std::vector<Want> want = {
        {"PondWisp", "About PondWisp", ""},  {"PondWisp", "", ""},
        {"PondWisp", "Hide PondWisp", "<Primary>h"}, {"PondWisp", "", ""},
        {"PondWisp", "Quit PondWisp", "<Primary>q"}, {"File", "Close Window", "<Primary>w"},
        {"Edit", "Undo", "<Primary>z"},      {"Edit", "Redo", "<Primary><Shift>z"},
        {"Edit", "", ""},                    {"Edit", "Cut", "<Primary>x"},
        {"Edit", "Copy", "<Primary>c"},      {"Edit", "Paste", "<Primary>v"},
        {"Edit", "Select All", "<Primary>a"}, {"View", "Enter Full Screen", "F11"},
        {"Window", "Minimize", "<Primary>m"}, {"Window", "Zoom", ""},
        {"Window", "", ""},                  {"Window", "Bring All to Front", ""},
        {"Help", "Keyboard Shortcuts", "<Primary>question"},
    };
    ASSERT_EQ(entries.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(entries[i].menu, want[i].menu) << i;
        EXPECT_EQ(entries[i].item, want[i].item) << i;
        EXPECT_EQ(entries[i].accelerator, want[i].accelerator) << i;
    }
}

// Quit, by its shortcut and from the application menu, ends the run through the exit path.
TEST(ShellWindowMenu, QuitEndsTheRun) {
    if (!pw::testing::run_with_display()) return;
    pw::testing::WindowManager wm;
    ASSERT_TRUE(wm.ready());
    for (bool by_keys : {true, false}) {
        SCOPED_TRACE(by_keys ? "Ctrl+Q" : "PondWisp > Quit PondWisp");
        Window w([by_keys](const pw::AppHandle& h) {
            ASSERT_TRUE(gtk::pump_until([&] {
                auto i = pw::main_window_info(h);
                return i && i->width == 1200;
            }));
            if (by_keys) ASSERT_TRUE(gtk::press("ctrl+q"));
            else ASSERT_TRUE(click_menu(h, "PondWisp", "Quit PondWisp"));
        });
        ASSERT_EQ(w.run(), 0);
        EXPECT_EQ(w.events, (std::vector<pw::RunEvent>{pw::RunEvent::Ready, pw::RunEvent::Exit}));
    }
}

// The page's download link: the save dialog offers its name, the file lands where the user
// says, a second one replaces it once the user agrees, a cancelled one writes nothing, and the
// page stays where it was. The dialog plugin uses the same dialog.
TEST(ShellWindowDownload, ThePagesFileIsSavedWhereTheUserChooses) {
    if (!pw::testing::run_with_display()) return;
    pw::testing::TempDir out;
    const fs::path saved = out.path() / "chosen" / "traffic.json";
    fs::create_directories(saved.parent_path());
    std::string suggested, dialog_answer, uri;
    std::string first, second;
    auto read = [](const fs::path& p) {
        auto r = pw::read_file(p);
        return r ? *r : std::string();
    };
    Window w([&](const pw::AppHandle& h) {
        auto button = gtk::element_centre(h, "document.getElementById('download')");
        ASSERT_TRUE(button);
        ASSERT_TRUE(gtk::click_at(*button));
        GtkWidget* dlg = gtk::wait_for_toplevel([](GtkWidget* x) { return GTK_IS_FILE_CHOOSER_DIALOG(x); });
        ASSERT_TRUE(dlg) << "no save dialog";
        if (char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dlg))) {
            suggested = name;
            g_free(name);
        }
        shoot_screen("window-download-dialog.png");
        ASSERT_TRUE(gtk::answer_save_chooser(saved));
        ASSERT_TRUE(gtk::pump_until([&] { return fs::exists(saved) && fs::file_size(saved) > 0; }, 20s));
        gtk::pump_until([&] { return (first = read(saved)).ends_with("}"); }, 10s);

        // Again to the same file: the dialog asks before it replaces it.
        ASSERT_TRUE(gtk::click_at(*button));
        ASSERT_TRUE(gtk::answer_save_chooser(saved, /*replace=*/true));
        gtk::pump_until([&] { return (second = read(saved)).find("\"saved\": 2") != std::string::npos; }, 20s);

        // Cancelled: nothing new in the folder.
        ASSERT_TRUE(gtk::click_at(*button));
        ASSERT_TRUE(gtk::cancel_save_chooser());

        // The dialog plugin: the name it offers, the path it answers.
        ASSERT_EQ(page(h, "window.__PONDWISP__.invoke('plugin:dialog|save', { options: { defaultPath: 'pondwisp-ca.crt',"
                          " filters: [{ name: 'Certificate', extensions: ['crt', 'pem'] }] } })"
                          ".then((p) => { window.answer = p; }), true"),
                  "true");
        dlg = gtk::wait_for_toplevel([](GtkWidget* x) { return GTK_IS_FILE_CHOOSER_DIALOG(x); });
        ASSERT_TRUE(dlg);
        char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dlg));
        EXPECT_STREQ(name, "pondwisp-ca.crt");
        g_free(name);
        ASSERT_TRUE(gtk::answer_save_chooser(out.path() / "chosen" / "ca.crt"));
        ASSERT_TRUE(gtk::wait_for_page(h, "window.answer !== undefined", 10s));
        dialog_answer = page(h, "window.answer");
        uri = page(h, "location.href");
        h.exit();
    });
    ASSERT_EQ(w.run(), 0);
    EXPECT_EQ(suggested, "probe.json");
    EXPECT_EQ(first, "{\n  \"saved\": 1,\n  \"text\": \"é ✓\"\n}");
    EXPECT_EQ(second, "{\n  \"saved\": 2,\n  \"text\": \"é ✓\"\n}");
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(saved.parent_path())) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"traffic.json"});
    EXPECT_EQ(dialog_answer, "\"" + (out.path() / "chosen" / "ca.crt").string() + "\"");
    EXPECT_EQ(uri, "\"pondwisp://localhost/\"");
}
