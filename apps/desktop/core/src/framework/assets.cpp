#include "framework/assets.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include "support/log.hpp"
#include "support/owned_files.hpp"
#include "support/text.hpp"

namespace pw {
namespace {

spdlog::logger& log() { return logger("pondwisp_desktop_lib::framework::assets"); }

std::string percent_decode(std::string_view s) {
    auto pct = boost::urls::make_pct_string_view(s);
    if (!pct) return std::string(s);  // malformed escapes: keep the text as it is
    std::string out;
    for (char c : **pct) out.push_back(c);  // the decoded view
    return out;
}

bool starts_with_bytes(std::string_view b, std::string_view magic) { return b.substr(0, magic.size()) == magic; }

// Type shown by the file's first bytes; empty when unknown or plain text.
std::string_view sniff(std::string_view b) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
    if (b.size() >= 12 && starts_with_bytes(b, "RIFF"sv) && b.substr(8, 4) == "WEBP") return "image/webp";
    if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
    if (starts_with_bytes(b, "wOF2"sv)) return "font/woff2";
    if (starts_with_bytes(b, "wOFF"sv)) return "font/woff";
    if (starts_with_bytes(b, "%PDF-"sv)) return "application/pdf";
    return {};
}

std::string_view by_extension(std::string_view path) {
    auto dot = path.rfind('.');
    std::string ext = to_lower_ascii(dot == std::string_view::npos ? path : path.substr(dot + 1));
    if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
    if (ext == "csv") return "text/csv";
    if (ext == "html") return "text/html";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "jsonld") return "application/ld+json";
    if (ext == "mp4") return "video/mp4";
    if (ext == "bin") return "application/octet-stream";
    if (ext == "rtf") return "application/rtf";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "txt") return "text/plain";
    if (ext == "woff2") return "font/woff2";
    return "text/html";
}

}  // namespace

Result<AssetTable> AssetTable::load_dir(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail("interface files not found in " + dir.string());
    AssetTable t;
    fs::recursive_directory_iterator it(dir, ec), end;
    if (ec) return fail("cannot read " + dir.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return fail("cannot read " + dir.string() + ": " + ec.message());
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        auto bytes = read_file(it->path());
        if (!bytes) return fail("cannot read interface file: ", bytes.error());
        t.insert("/" + fs::relative(it->path(), dir).generic_string(), std::move(*bytes));
    }
    return t;
}

const std::string* AssetTable::find(std::string_view key) const {
    auto it = files_.find(key);
    return it == files_.end() ? nullptr : &it->second;
}

std::string_view content_security_policy() {
    return "default-src 'self'; script-src 'self'; "
           "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
           "font-src 'self' https://fonts.gstatic.com; img-src 'self' data:; connect-src 'self'; "
           "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
}

std::string asset_content_type(std::string_view path, std::string_view bytes) {
    if (path.ends_with(".svg")) return std::string(by_extension(path));
    auto s = sniff(bytes);
    return std::string(s.empty() ? by_extension(path) : s);
}

AssetResponse resolve_asset(const AssetTable& table, std::string_view url) {
    std::string_view u = url.substr(0, url.find_first_of("?#"));
    std::string_view raw = u.starts_with(kAppOrigin) ? u.substr(kAppOrigin.size()) : std::string_view{};
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = lossy_utf8(percent_decode(raw));
    if (path.empty()) path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);

    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    AssetResponse r;
    r.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
                 {"Content-Security-Policy", std::string(content_security_policy())},
                 {"X-Content-Type-Options", "nosniff"}};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        if (const std::string* f = table.find(candidates[i])) {
            r.content_type = asset_content_type(path, *f);
            r.body = *f;
            return r;
        }
        if (i + 1 < std::size(candidates))
            log().debug("asset {} not found, trying {}", path, candidates[i + 1]);
    }
    log().error("asset not found: {}", path);
    r.status = 500;
    r.content_type = "text/plain";
    r.body = "asset not found: " + path;
    return r;
}

}  // namespace pw
