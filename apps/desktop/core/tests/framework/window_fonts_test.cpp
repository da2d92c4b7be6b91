// Test kind: gui
// The shipped interface's own font faces in the real window: each face of Inter and JetBrains
// Mono comes from the application's scheme and loads, and text at each weight is drawn with
// its own face: the ink of a line grows with its weight. Saves test-artifacts/window-fonts.png.
#include "framework/window.hpp"

#include <algorithm>
#include <filesystem>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "testing/framework_gtk_driver.hpp"
#include "testing/framework_display.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace gtk = pw::testing::gtk;
using namespace std::chrono_literals;
using pw::ordered_json;

namespace {

struct Line {
    const char* family;
    int weight;
};
constexpr Line kLines[] = {{"Inter", 400}, {"Inter", 500}, {"Inter", 600}, {"Inter", 700},
                           {"JetBrains Mono", 400}, {"JetBrains Mono", 500}};
constexpr int kBand = 40;  // px per line, from the top of the page

// A white sheet over the page with one line per face, the same text in each.
std::string sheet_script() {
    std::string lines;
    std::vector<std::string> faces;
    for (auto& l : kLines) faces.push_back(std::to_string(l.weight) + " 14px '" + l.family + "'");
    for (auto& l : kLines)
        lines += "<div style=\"height:" + std::to_string(kBand) + "px;font:" + std::to_string(l.weight) +
                 " 14px '" + l.family + "'\">Dashboard Domains Tunnels Webhooks Certificates 0123456789</div>";
    return "(() => { const s = document.createElement('div'); s.id = 'font-sheet';"
           " s.style.cssText = 'position:fixed;inset:0;z-index:99999;background:#fff;color:#1A1F36;padding:0 12px';"
           " s.innerHTML = " + ordered_json(lines).dump() + "; document.body.appendChild(s);"
           " window.facesReady = false;"
           // WebKit reports a face past its swap period as "error" until it arrives: wait for each.
           " Promise.all(" + ordered_json(faces).dump() + ".map((f) => document.fonts.load(f)))"
           ".then(() => document.fonts.ready).then(() => { window.facesReady = true; }); return 1; })()";
}

// The darkness of each band of the PNG, summed over its pixels.
std::vector<double> ink_per_band(const fs::path& png) {
    std::vector<double> ink;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (!pb) return ink;
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb), n = gdk_pixbuf_get_n_channels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    for (std::size_t b = 0; b < std::size(kLines); ++b) {
        double sum = 0;
        for (int y = static_cast<int>(b) * kBand; y < static_cast<int>(b + 1) * kBand && y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const guchar* p = px + y * stride + x * n;
                sum += 255.0 - (p[0] + p[1] + p[2]) / 3.0;
            }
        ink.push_back(sum);
    }
    g_object_unref(pb);
    return ink;
}

}  // namespace

TEST(ShellWindowFonts, EachBundledFaceLoadsAndDrawsItsWeight) {
    if (!pw::testing::run_with_display()) return;
    pw::testing::TempDir tmp;
    ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1);
    pw::AppConfig cfg;  // the interface compiled into the program
    cfg.data_dir = tmp.path() / "app-data";
    pw::App app(cfg);
    const fs::path png = fs::path(PW_TEST_ARTIFACTS) / "window-fonts.png";
    fs::create_directories(png.parent_path());
    fs::remove(png);
    ordered_json faces, fonts_from;
    std::optional<pw::Result<void>> shot;

    app.on_run_event([&](const pw::AppHandle& h, pw::RunEvent e) {
        if (e != pw::RunEvent::Ready) return;
        [&] {
            ASSERT_TRUE(gtk::wait_for_page(h, "document.querySelector('[data-testid=app-version]')", 60s));
            ASSERT_TRUE(gtk::eval(h, sheet_script()));
            ASSERT_TRUE(gtk::wait_for_page(h, "window.facesReady === true"));
            auto f = gtk::eval(h, "[...document.fonts].map((f) => f.family.replace(/\"/g, '') + ' ' + f.weight + ' ' + f.status)");
            ASSERT_TRUE(f);
            faces = ordered_json::parse(*f);
            // The faces' sources, resolved against the style sheet (WebKit keeps no resource
            // timing for the application's scheme); the policy allows fonts from it alone.
            auto from = gtk::eval(h, "[...new Set([...document.styleSheets].flatMap((s) => [...s.cssRules]"
                                     ".filter((r) => r instanceof CSSFontFaceRule)"
                                     ".map((r) => new URL(/url\\(\"?([^\")]+)/.exec(r.style.getPropertyValue('src'))[1], s.href).href)))]"
                                     ".map((n) => n.replace(/-[^-/]+\\.woff2$/, '')).sort()");
            ASSERT_TRUE(from);
            fonts_from = ordered_json::parse(*from);
            pw::snapshot_main_window(h, png, [&](pw::Result<void> r) { shot = r; });
            ASSERT_TRUE(gtk::pump_until([&] { return shot.has_value(); }));
        }();
        h.exit();
    });
    char arg0[] = "window_fonts_test";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(app.run(1, argv), 0);

    std::vector<std::string> loaded;
    for (auto& f : faces) loaded.push_back(f.get<std::string>());
    for (auto& l : kLines)
        EXPECT_NE(std::find(loaded.begin(), loaded.end(),
                            std::string(l.family) + " " + std::to_string(l.weight) + " loaded"),
                  loaded.end())
            << l.family << " " << l.weight << " in " << faces.dump();
    EXPECT_EQ(fonts_from, (ordered_json{"pondwisp://localhost/assets/inter-latin-400-normal",
                                        "pondwisp://localhost/assets/inter-latin-500-normal",
                                        "pondwisp://localhost/assets/inter-latin-600-normal",
                                        "pondwisp://localhost/assets/inter-latin-700-normal",
                                        "pondwisp://localhost/assets/jetbrains-mono-latin-400-normal",
                                        "pondwisp://localhost/assets/jetbrains-mono-latin-500-normal"}));

    ASSERT_TRUE(shot && *shot) << (shot ? shot->error().message : "no snapshot");
    auto ink = ink_per_band(png);
    ASSERT_EQ(ink.size(), std::size(kLines));
    // Each heavier face lays clearly more ink than the one before it (a face that did not load
    // would be drawn with a neighbour's, or with a synthetic bold of the regular one).
    for (std::size_t i : {1u, 2u, 3u, 5u})
        EXPECT_GT(ink[i], ink[i - 1] * 1.08) << kLines[i].family << " " << kLines[i].weight << " against "
                                             << kLines[i - 1].weight;
}
