// The framework without a window: asset answers, the permission set, plugin operations and
// the routing of page calls.
#include "framework/app.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

#include "framework/acl.hpp"
#include "framework/assets.hpp"
#include "framework/plugins.hpp"
#include "support/owned_files.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// The asset cases resolve URLs against a small table in memory, tables with broken entries and the
// table built into the program. The access cases ask the permission functions directly and then
// send one call through an App, so the list and its enforcement are both covered. The routing
// cases go through AppHandle::invoke: each call carries a Responder that fulfils a promise, and
// the test waits on the matching future, so an answer may come from any thread. Emitted events end
// in a sink that records them for later comparison.
pw::AssetTable sample_table() {
    pw::AssetTable t;
    t.insert("/index.html", "<!doctype html><html></html>");
    t.insert("/assets/index-BvqUVdjO.js", "console.log(1)");
    t.insert("/assets/index-izCLU_Dh.css", "body{}");
    // The explicit length keeps the NUL bytes: 8 of signature, 4 of chunk length and 4 of "IHDR"
    // make 16. Built from the bare literal, the string would end after the signature.
    t.insert("/assets/logo-Bf.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    t.insert("/assets/font.woff2", "wOF2....");
    t.insert("/icon.svg", "<svg/>");
    return t;
}

// Held through a shared_ptr, because a promise cannot be copied and a late answer may arrive after
// call() has given up waiting.
struct Answer {
    std::promise<pw::Result<pw::ordered_json>> p;
};

// Turns the callback style of invoke into a blocking call. The promise takes one value only, so
// this relies on the Responder passing on a single answer.
pw::Result<pw::ordered_json> call(const pw::AppHandle& app, std::string name, pw::ordered_json args = {}) {
    auto a = std::make_shared<Answer>();
    auto f = a->p.get_future();
    // The default argument is a JSON null, which is sent as an empty object; anything else goes
    // through unchanged.
    pw::Invocation inv{std::move(name), args.is_null() ? pw::ordered_json::object() : args,
                       pw::Responder([a](pw::Result<pw::ordered_json> r) { a->p.set_value(std::move(r)); })};
    app.invoke(std::move(inv));
    // A lost answer becomes an ordinary failed result after ten seconds instead of hanging the
    // test run.
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return pw::fail("no answer");
    return f.get();
}

// Locks on every emit, since events may come from a worker thread. Payloads are kept as dumped
// text.
struct RecordingSink : pw::EventSink {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    void emit(std::string_view e, const pw::ordered_json& p) override {
        std::lock_guard lk(mu);
        events.emplace_back(std::string(e), p.dump());
    }
};

}  // namespace

TEST(FrameworkAssets, AnswersByPathRules) {
    auto t = sample_table();
    // A path without a file of its own gets the page with status 200, which lets the interface
    // route /domains itself. The type follows the requested name even then: /missing.css is
    // answered as text/css with the page as its body. Query and fragment are dropped and %2D is
    // decoded to "-" before the lookup. A URL of another scheme and host gets the page, although
    // its path names a stored script.
    struct Case {
        const char* url;
        const char* type;
        const char* body_start;
    } cases[] = {
        {"pondwisp://localhost", "text/html", "<!doctype"},
        {"pondwisp://localhost/", "text/html", "<!doctype"},
        {"pondwisp://localhost/domains", "text/html", "<!doctype"},
        {"pondwisp://localhost/domains/", "text/html", "<!doctype"},
        {"pondwisp://localhost/index", "text/html", "<!doctype"},
        {"pondwisp://localhost/assets/index-BvqUVdjO.js?v=1#top", "text/javascript", "console"},
        {"pondwisp://localhost/assets/index%2DBvqUVdjO.js", "text/javascript", "console"},
        {"pondwisp://localhost/assets/index-izCLU_Dh.css", "text/css", "body"},
        {"pondwisp://localhost/assets/logo-Bf.png", "image/png", "\x89PNG"},
        {"pondwisp://localhost/assets/font.woff2", "font/woff2", "wOF2"},
        {"pondwisp://localhost/icon.svg", "image/svg+xml", "<svg"},
        {"pondwisp://localhost/missing.css", "text/css", "<!doctype"},
        {"https://example.com/assets/index-BvqUVdjO.js", "text/html", "<!doctype"},
        {"pondwisp://localhost/../../etc/passwd", "text/html", "<!doctype"},
        {"pondwisp://localhost/%ff%fe", "text/html", "<!doctype"},
    };
    for (auto& c : cases) {
        auto r = pw::resolve_asset(t, c.url);
        EXPECT_EQ(r.status, 200) << c.url;
        EXPECT_EQ(r.content_type, c.type) << c.url;
        EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.url;
    }
}

TEST(FrameworkAssets, HeadersCarryOriginAndPolicy) {
    auto r = pw::resolve_asset(sample_table(), "pondwisp://localhost/");
    // Looking up an absent header in the map gives an empty string, so the first two checks also
    // fail when a header is missing.
    std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
    EXPECT_EQ(h["Access-Control-Allow-Origin"], "pondwisp://localhost");
    // The semicolon belongs to the match: it proves that 'self' is the only script source in the
    // directive.
    EXPECT_NE(h["Content-Security-Policy"].find("script-src 'self';"), std::string::npos);
    EXPECT_EQ(h["Content-Security-Policy"].find("unsafe-eval"), std::string::npos);
}

// With an empty table the fallback page is missing too, which is the case that ends in an error.
// The message names the path without its leading slash.
TEST(FrameworkAssets, MissingPageIsA500Text) {
    pw::AssetTable t;
    auto r = pw::resolve_asset(t, "pondwisp://localhost/x");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, "asset not found: x");
}

// Covers both levels of the fallback. A broken entry under the requested key gives way to the
// page; a broken page has nothing behind it, so the answer is a 500 that names the key and the
// decompression error.
TEST(FrameworkAssets, AFileThatDoesNotDecompressCountsAsMissing) {
    auto t = sample_table();
    t.insert_compressed("/domains", "not brotli at all");
    // The path's own key fails, so the page answers in its place.
    auto r = pw::resolve_asset(t, "pondwisp://localhost/domains");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("<!doctype"));

    pw::AssetTable broken;
    broken.insert_compressed("/index.html", std::string("\x1b\xff\xff", 3));
    auto e = pw::resolve_asset(broken, "pondwisp://localhost/");
    EXPECT_EQ(e.status, 500);
    EXPECT_EQ(e.content_type, "text/plain");
    EXPECT_TRUE(e.body.starts_with("cannot decompress /index.html: ")) << e.body;
}

TEST(FrameworkAssets, DecompressesWhatTheBuildCompressed) {
    std::string big;
    // Each line has 20 fixed characters plus its number, 488,890 bytes in all, so the output is
    // far larger than its compressed form.
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of the bundle\n";
    for (const std::string& plain : {std::string(), std::string("x"), big}) {
        auto c = pw::compress_asset(plain);
        ASSERT_TRUE(c);
        auto d = pw::decompress_asset(*c);
        ASSERT_TRUE(d) << d.error().message;
        EXPECT_EQ(*d, plain);
    }
    // Damaged input has to be an error, never partial content: the stream must be complete and
    // must end exactly at the last byte given.
    auto c = pw::compress_asset(big);
    EXPECT_FALSE(pw::decompress_asset(c->substr(0, c->size() / 2)));  // cut short
    EXPECT_FALSE(pw::decompress_asset(*c + "tail"));                  // bytes after the end
}

// The table compiled into the program holds every file of the interface's build, each as the
// build wrote it; the page names its script and style sheet by their keys.
TEST(FrameworkAssets, EmbeddedTableIsTheWholeBuild) {
    // Read from the source tree at run time, so this fails when the interface was rebuilt but the
    // program was not, or the other way round.
    const fs::path dist = fs::path(PW_SOURCE_DIR) / "apps/desktop/interface/dist";
    const auto& table = pw::AssetTable::embedded();
    std::vector<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file()) files.push_back("/" + fs::relative(e.path(), dist).generic_string());
    // Directory iteration has no fixed order, while keys() is compared as a sorted list.
    std::sort(files.begin(), files.end());
    // Without this, an empty build folder and an empty table would agree and the loop below would
    // check nothing.
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(table.keys(), files);
    for (const auto& key : files) {
        auto plain = pw::decompress_asset(*table.find(key));
        ASSERT_TRUE(plain) << key;
        // The leading slash has to go: joining a path with an absolute one would discard dist.
        EXPECT_EQ(*plain, pw::read_file(dist / key.substr(1)).value()) << key;
    }

    auto page = pw::resolve_asset(table, "pondwisp://localhost");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html");
    int named = 0;
    for (const auto& key : files) {
        if (!key.ends_with(".js") && !key.ends_with(".css")) continue;
        // The quotes make this match the whole attribute value, so a longer name that merely
        // contains the key does not count.
        EXPECT_NE(page.body.find("\"" + key + "\""), std::string::npos) << key;
        auto r = pw::resolve_asset(table, "pondwisp://localhost" + key);
        EXPECT_EQ(r.content_type, key.ends_with(".js") ? "text/javascript" : "text/css");
        ++named;
    }
    EXPECT_EQ(named, 2);  // one script module, one style sheet
    // An inline script would be blocked by the policy's script-src 'self', so the build must not
    // produce one.
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
}

TEST(FrameworkAssets, PolicyKeepsEverythingInTheProgram) {
    const std::string csp(pw::content_security_policy());
    for (const char* part : {"default-src 'self';", "script-src 'self';", "font-src 'self';", "img-src 'self' data:;"})
        EXPECT_NE(csp.find(part), std::string::npos) << part;
    // Searching for "http" covers https sources as well.
    EXPECT_EQ(csp.find("http"), std::string::npos) << "no outside host";
}

TEST(FrameworkAcl, HoldsTheGrantedOperationsOnly) {
    // The same total as the per-plugin counts in the next test: 88 for the core plugins and 26 for
    // the others.
    EXPECT_EQ(pw::allowed_plugin_operations().size(), 114u);
    for (auto name : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:shell|open",
                      "plugin:dialog|save", "plugin:autostart|is_enabled", "plugin:autostart|enable",
                      "plugin:autostart|disable", "plugin:updater|check", "plugin:updater|download_and_install",
                      "plugin:process|restart"})
        EXPECT_TRUE(pw::plugin_operation_allowed(name)) << name;
    // Grants are per operation, not per plugin: dialog|save is held but dialog|open is not. The
    // last name ends in a space and shows that names are compared exactly, without trimming.
    for (auto name : {"plugin:dialog|open", "plugin:dialog|message", "plugin:process|exit", "plugin:shell|execute",
                      "plugin:shell|spawn", "plugin:window|set_title", "plugin:window|close",
                      "plugin:window|start_dragging", "plugin:clipboard-manager|write_text", "plugin:app|version "})
        EXPECT_FALSE(pw::plugin_operation_allowed(name)) << name;
}

TEST(FrameworkAcl, GrantsPerPlugin) {
    const std::map<std::string, std::size_t> expected{
        {"app", 7},           {"autostart", 3}, {"dialog", 1},  {"event", 4},  {"image", 5},
        {"menu", 22},         {"notification", 16}, {"path", 8}, {"process", 1}, {"resources", 1},
        {"shell", 1},         {"tray", 11},     {"updater", 4}, {"webview", 4}, {"window", 26},
    };
    std::map<std::string, std::size_t> counted;
    for (auto key : pw::allowed_plugin_operations()) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        auto bar = key.find('|');
        ASSERT_NE(bar, std::string_view::npos) << key;
        // "plugin:" is 7 characters long. In "plugin:app|version" the bar is at 10, so 3
        // characters, "app", are taken.
        ++counted[std::string(key.substr(7, bar - 7))];
    }
    // Comparing whole maps also catches a plugin that is granted but not listed above, which a
    // lookup by expected name would miss.
    EXPECT_EQ(counted, expected);
    std::size_t core = 0;
    for (auto p : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) core += counted[p];
    EXPECT_EQ(core, 88u);
}

TEST(FrameworkAcl, GrantsOnlyTheMainWindowsOwnPage) {
    // Both conditions must hold: the window is "main" and the page is the program's own.
    EXPECT_TRUE(pw::plugin_operation_allowed("plugin:app|version", {.window = "main", .local = true}));
    EXPECT_FALSE(pw::plugin_operation_allowed("plugin:app|version", {.window = "settings", .local = true}));
    EXPECT_FALSE(pw::plugin_operation_allowed("plugin:app|version", {.window = "main", .local = false}));

    pw::App app;
    // The last two values are the calling window and whether its page is local. Here only the
    // window is wrong.
    pw::Invocation inv{"plugin:app|version", pw::ordered_json::object(), {}, "other", true};
    std::string refused;
    inv.responder = pw::Responder([&](pw::Result<pw::ordered_json> r) { refused = r ? "" : r.error().message; });
    app.handle().invoke(std::move(inv));
    // Read straight after invoke, without waiting, so the refusal has to be answered before invoke
    // returns. A granted call would leave the text empty and fail here.
    EXPECT_EQ(refused, "Command plugin:app|version not allowed by ACL");
}

TEST(FrameworkPlugins, OpensOnlyWebMailAndPhoneLinks) {
    struct Case {
        const char* target;
        bool ok;
    } cases[] = {
        {"https://example.com", true}, {"http://a.b", true},           {"mailto:me@example.com", true},
        {"tel:123456", true},          {"https://", false},            {"https://x", false},
        {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"ftp://example.com", false},
        {"--help https://x.y", false}, {"https://a.b\n--x", false},    {"HTTPS://EXAMPLE.COM", false},
        {"http://myapp.localhost", true}, {"https://abc.tunnel.example/path?q=1", true},
        {"mailto:", false},            {"tel:", false},                {"/etc/passwd", false},
        {"mailto:x", false},           {"ftp:ftp.example.com", false},
    };
    for (auto& c : cases) EXPECT_EQ(pw::shell_open_allowed(c.target), c.ok) << c.target;
}

// In the file the program reads "/opt/Pond Wisp/\\$bin/pondwisp%%desktop" within quotes. The
// desktop entry format wants "$" escaped inside quotes and that backslash escaped once more, and
// it doubles "%" because a single one starts a field code. A path with a line break is refused, as
// it would end the Exec line.
TEST(FrameworkPlugins, AutostartEntryQuotesTheProgram) {
    auto e = pw::autostart_entry("/opt/Pond Wisp/$bin/pondwisp%desktop");
    ASSERT_TRUE(e);
    EXPECT_NE(e->find("Exec=\"/opt/Pond Wisp/\\\\$bin/pondwisp%%desktop\"\n"), std::string::npos) << *e;
    EXPECT_NE(e->find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    EXPECT_FALSE(pw::autostart_entry("/opt/a\nb"));
}

TEST(FrameworkInvoke, RoutesPluginAndApplicationCalls) {
    pw::testing::TempDir tmp;
    const fs::path d = tmp.path();
    pw::AppConfig cfg;
    // Keeps the entry inside the temporary folder, away from the autostart folder of whoever runs
    // the tests.
    cfg.autostart_dir = d / "autostart";
    cfg.worker_threads = 1;
    pw::App app(cfg);
    auto sink = std::make_shared<RecordingSink>();
    app.set_event_sink(sink);
    app.on_command([](const pw::AppHandle&, pw::Invocation& inv) {
        // Returning false says the command is not this handler's, which leads to the "not found"
        // answer checked below.
        if (inv.name != "echo") return false;
        inv.responder.resolve(inv.args);
        // If this answer got through, the promise in call() would be set twice and throw.
        inv.responder.resolve("second answer is ignored");
        return true;
    });
    auto h = app.handle();

    EXPECT_EQ(call(h, "plugin:app|version").value(), "0.1.30");
    EXPECT_EQ(call(h, "echo", {{"a", 1}}).value(), (pw::ordered_json{{"a", 1}}));
    // Command names are case-sensitive.
    EXPECT_EQ(call(h, "Echo").error().message, "Command Echo not found");
    EXPECT_EQ(call(h, "plugin:process|exit").error().message, "Command plugin:process|exit not allowed by ACL");
    // This operation is granted, so it gets past the access list and fails only in the plugin, for
    // want of a window.
    EXPECT_EQ(call(h, "plugin:dialog|save").error().message, "no window for a dialog");
    // Being granted shell|open does not cover the target, which is checked separately.
    EXPECT_FALSE(call(h, "plugin:shell|open", {{"path", "file:///etc/passwd"}}));

    // The state follows the desktop file: none at first, written by enable, gone after disable.
    // The test does not create the folder beforehand.
    EXPECT_EQ(call(h, "plugin:autostart|is_enabled").value(), false);
    ASSERT_TRUE(call(h, "plugin:autostart|enable"));
    EXPECT_EQ(call(h, "plugin:autostart|is_enabled").value(), true);
    EXPECT_TRUE(fs::is_regular_file(d / "autostart/pondwisp-desktop.desktop"));
    ASSERT_TRUE(call(h, "plugin:autostart|disable"));
    EXPECT_EQ(call(h, "plugin:autostart|is_enabled").value(), false);

    EXPECT_FALSE(call(h, "plugin:event|listen", {{"event", "bad name"}}));
    EXPECT_TRUE(call(h, "plugin:event|listen", {{"event", "tunnel:abc"}}).value().is_number_unsigned());
    // Empty names, spaces and bytes outside ASCII are refused, while ":", "/", "-" and "_" are
    // accepted.
    EXPECT_FALSE(h.emit("", nullptr));
    EXPECT_FALSE(h.emit("a b", nullptr));
    EXPECT_FALSE(h.emit("tunnel:\xc3\xa9", nullptr));
    ASSERT_TRUE(h.emit("webhook:wh-abc_1/x", {{"k", "v"}}));
    // Exactly one event shows that the three refused names never reached the sink.
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].first, "webhook:wh-abc_1/x");

    EXPECT_FALSE(h.restart_requested());
    ASSERT_TRUE(call(h, "plugin:process|restart"));
    // The request only shows as a flag on the handle; the test process keeps running.
    EXPECT_TRUE(h.restart_requested());
    fs::remove_all(d);
}

// Objects are found by their C++ type alone, so a local struct works without a name or
// registration. Before manage() the lookup gives null, and the value 7 shows that the managed
// object comes back.
TEST(FrameworkInvoke, ManagedObjectsByType) {
    pw::App app;
    struct A {
        int v = 7;
    };
    EXPECT_EQ(app.handle().state<A>(), nullptr);
    app.manage(std::make_shared<A>());
    ASSERT_NE(app.handle().state<A>(), nullptr);
    EXPECT_EQ(app.handle().state<A>()->v, 7);
}
