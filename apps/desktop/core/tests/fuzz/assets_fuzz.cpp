// The asset resolver: any URL the web view asks for gives one of the table's files (the page
// for a path that names none), with a content type and the security headers; an entry that
// does not decompress is passed over like a missing one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/assets.hpp"

namespace {

constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
    {"/index.html", "<!DOCTYPE html><title>page</title>"},
    {"/assets/app.js", "console.log(1)"},
    {"/a b/c\xc3\xa9.txt", "text"},
    {"/docs/index.html", "<p>docs</p>"},
    {"/about.html", "<p>about</p>"},
    {"/logo.png", "\x89PNG\r\n\x1a\nrest"},
};

const pw::AssetTable& table() {
    static const pw::AssetTable* t = [] {
        auto* made = new pw::AssetTable;
        for (const auto& [path, bytes] : kFiles) made->insert(std::string(path), bytes);
        made->insert_compressed("/broken.bin", "not brotli at all");
        return made;
    }();
    return *t;
}

[[noreturn]] void finding(const char* what, std::string_view detail) {
    std::fprintf(stderr, "assets_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const pw::AssetResponse r = pw::resolve_asset(table(), url);
    if (r.status != 200) finding("no answer although the page exists:", r.body);
    bool known = false;
    for (const auto& [path, bytes] : kFiles) known = known || r.body == bytes;
    if (!known) finding("answered bytes that are no file of the table:", r.body);
    if (r.content_type.empty()) finding("answered without a content type:", url);
    bool policy = false;
    for (const auto& [name, value] : r.headers) policy = policy || name == "Content-Security-Policy";
    if (!policy) finding("answered without the security policy:", url);
    return 0;
}
