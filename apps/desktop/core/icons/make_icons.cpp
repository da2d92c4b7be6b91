// Draws the application icon and writes the icon files of this folder:
//   32x32.png  128x128.png  128x128@2x.png  icon.icns  icon.ico
//   window-icon.rgba  (the default window icon: 130 x 131 pixels, 8-bit RGBA, not premultiplied)
// Build and run from this folder:
//   g++ -std=c++20 -O2 make_icons.cpp $(pkg-config --cflags --libs cairo) -o /tmp/make_icons && /tmp/make_icons
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The mark in a square of side `s` at (x, y): a rounded tile in the accent gradient, a wisp
// over the rings of a pond.
void draw(cairo_t* cr, double x, double y, double s) {
    const double m = s * 0.06, side = s - 2 * m, r = side * 0.23;
    const double l = x + m, t = y + m;
    cairo_new_path(cr);
    cairo_arc(cr, l + side - r, t + r, r, -M_PI / 2, 0);
    cairo_arc(cr, l + side - r, t + side - r, r, 0, M_PI / 2);
    cairo_arc(cr, l + r, t + side - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, l + r, t + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(l, t, l + side, t + side);
    cairo_pattern_add_color_stop_rgb(g, 0, 0x7a / 255.0, 0x73 / 255.0, 0xff / 255.0);
    cairo_pattern_add_color_stop_rgb(g, 1, 0x4b / 255.0, 0x44 / 255.0, 0xcc / 255.0);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);

    auto px = [&](double f) { return x + f * s; };
    auto py = [&](double f) { return y + f * s; };

    // The pond: two flat rings.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (auto [rx, ry, w, a] : {std::array<double, 4>{0.31, 0.085, 0.038, 0.95},
                                std::array<double, 4>{0.18, 0.045, 0.032, 0.6}}) {
        cairo_save(cr);
        cairo_translate(cr, px(0.5), py(0.73));
        cairo_scale(cr, rx * s, ry * s);
        cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, a);
        cairo_set_line_width(cr, w * s);
        cairo_stroke(cr);
    }

    // The wisp: a drop whose tip leans to the right.
    const double cx = px(0.5), cy = py(0.5), rr = 0.135 * s;
    const double tx = px(0.565), ty = py(0.15);
    const double dx = tx - cx, dy = ty - cy, d = std::hypot(dx, dy);
    const double base = std::atan2(dy, dx), off = std::acos(rr / d);
    const double a1 = base + off, a2 = base - off;  // tangent points on the circle
    const double p1x = cx + rr * std::cos(a1), p1y = cy + rr * std::sin(a1);
    const double p2x = cx + rr * std::cos(a2), p2y = cy + rr * std::sin(a2);
    // Both sides bow the same way, so the drop leans like a flame.
    auto bow = [&](double ax, double ay, double bx, double by, double k, double& qx, double& qy) {
        double mx = (ax + bx) / 2, my = (ay + by) / 2, nx = by - ay, ny = ax - bx, n = std::hypot(nx, ny);
        qx = mx + k * s * nx / n, qy = my + k * s * ny / n;
    };
    double q1x, q1y, q2x, q2y;
    bow(tx, ty, p1x, p1y, 0.035, q1x, q1y);
    bow(p2x, p2y, tx, ty, 0.02, q2x, q2y);
    cairo_new_path(cr);
    cairo_move_to(cr, tx, ty);
    cairo_curve_to(cr, q1x, q1y, q1x, q1y, p1x, p1y);
    cairo_arc(cr, cx, cy, rr, a1, a2 + 2 * M_PI);
    cairo_curve_to(cr, q2x, q2y, q2x, q2y, tx, ty);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
}

cairo_surface_t* render(int w, int h) {
    cairo_surface_t* sf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(sf);
    double s = std::min(w, h);
    draw(cr, (w - s) / 2, (h - s) / 2, s);
    cairo_destroy(cr);
    cairo_surface_flush(sf);
    return sf;
}

std::string png_bytes(int size) {
    cairo_surface_t* sf = render(size, size);
    std::string out;
    cairo_surface_write_to_png_stream(
        sf,
        [](void* p, const unsigned char* d, unsigned n) {
            static_cast<std::string*>(p)->append(reinterpret_cast<const char*>(d), n);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(sf);
    return out;
}

void put(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::printf("%s: %zu bytes\n", name.c_str(), bytes.size());
}

void le16(std::string& s, unsigned v) { s += char(v & 0xff), s += char(v >> 8 & 0xff); }
void le32(std::string& s, std::uint32_t v) { le16(s, v & 0xffff), le16(s, v >> 16); }
void be32(std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s += char(v >> (8 * i) & 0xff);
}

// Windows icon: PNG entries of 16, 32, 48 and 256 pixels.
std::string ico() {
    const int sizes[] = {16, 32, 48, 256};
    std::vector<std::string> images;
    for (int s : sizes) images.push_back(png_bytes(s));
    std::string out;
    le16(out, 0), le16(out, 1), le16(out, static_cast<unsigned>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        out += char(sizes[i] >= 256 ? 0 : sizes[i]);
        out += char(sizes[i] >= 256 ? 0 : sizes[i]);
        out += '\0', out += '\0';
        le16(out, 1), le16(out, 32);
        le32(out, static_cast<std::uint32_t>(images[i].size()));
        le32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (auto& im : images) out += im;
    return out;
}

// Apple icon: PNG entries (32, 64, 128, 256, 512 pixels and the 2x variants).
std::string icns() {
    const std::pair<const char*, int> entries[] = {{"icp5", 32}, {"icp6", 64}, {"ic07", 128}, {"ic08", 256},
                                                   {"ic09", 512}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256},
                                                   {"ic14", 512}};
    std::string body;
    for (auto [type, size] : entries) {
        std::string png = png_bytes(size);
        body += type;
        be32(body, static_cast<std::uint32_t>(png.size() + 8));
        body += png;
    }
    std::string out = "icns";
    be32(out, static_cast<std::uint32_t>(body.size() + 8));
    return out + body;
}

// Straight (not premultiplied) RGBA rows, top to bottom.
std::string rgba(int w, int h) {
    cairo_surface_t* sf = render(w, h);
    const unsigned char* data = cairo_image_surface_get_data(sf);
    int stride = cairo_image_surface_get_stride(sf);
    std::string out;
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx) {
            std::uint32_t p;
            std::memcpy(&p, data + yy * stride + xx * 4, 4);
            unsigned a = p >> 24, r = p >> 16 & 0xff, g = p >> 8 & 0xff, b = p & 0xff;
            auto un = [a](unsigned c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
            out += char(un(r)), out += char(un(g)), out += char(un(b)), out += char(a);
        }
    cairo_surface_destroy(sf);
    return out;
}

}  // namespace

int main() {
    put("32x32.png", png_bytes(32));
    put("128x128.png", png_bytes(128));
    put("128x128@2x.png", png_bytes(256));
    put("icon.ico", ico());
    put("icon.icns", icns());
    put("window-icon.rgba", rgba(130, 131));
    return 0;
}
