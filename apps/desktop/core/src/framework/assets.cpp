/*
 * Answers the web view's requests from a table of Brotli-compressed files. A URL is reduced to a
 * decoded path, the path is tried under several table keys, and the first entry that is present
 * and decompresses becomes the body. The content type comes from the body's first bytes or,
 * failing that, from the requested name. A damaged entry is logged and the search goes on, so the
 * 500 answer is left for when no candidate worked.
 */
#include "framework/assets.hpp"

#include <array>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include "framework/embedded_assets.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/text.hpp"

namespace pw {
namespace {

spdlog::logger& log() { return logger(log_targets::kAssets); }

std::string percent_decode(std::string_view s) {
    auto pct = boost::urls::make_pct_string_view(s);
    if (!pct) return std::string(s);  // malformed escapes: keep the text as it is
    std::string out;
    for (char c : **pct) out.push_back(c);  // the decoded view
    return out;
}

// substr clamps to the length of the data, so a file shorter than the magic compares unequal
// instead of throwing.
bool starts_with_bytes(std::string_view b, std::string_view magic) { return b.substr(0, magic.size()) == magic; }

// Type shown by the file's first bytes; empty when unknown or plain text.
std::string_view sniff(std::string_view b) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the full length of each literal. The icon magic below starts with a zero
    // byte, so as a plain C string it would be empty and match every file.
    if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
    // Bytes 4 to 7 of a RIFF file hold its size, so the format tag is compared at offset 8, after
    // the length check that substr(8) needs.
    if (b.size() >= 12 && starts_with_bytes(b, "RIFF"sv) && b.substr(8, 4) == "WEBP") return "image/webp";
    if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
    if (starts_with_bytes(b, "wOF2"sv)) return "font/woff2";
    if (starts_with_bytes(b, "wOFF"sv)) return "font/woff";
    if (starts_with_bytes(b, "%PDF-"sv)) return "application/pdf";
    return {};
}

// Falls back to text/html, which suits page routes: "projects/42" has no dot, so the whole path is
// compared, matches nothing and is typed as a page.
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

// Built once, on the first call. Keys are copied into the map while the values stay views of the
// program's own data, so owned_ remains empty here.
const AssetTable& AssetTable::embedded() {
    static const AssetTable table = [] {
        AssetTable t;
        for (const auto& a : embedded_assets()) t.files_.emplace(std::string(a.key), a.compressed);
        return t;
    }();
    return table;
}

// The map holds views, so the bytes need an address that does not change. Each string sits behind
// its own pointer, because growing a vector of plain strings would move short ones and leave their
// views dangling. Inserting a key again redirects the view, and the earlier bytes stay in owned_
// until the table goes.
void AssetTable::insert_compressed(std::string key, std::string compressed) {
    owned_.push_back(std::make_unique<std::string>(std::move(compressed)));
    files_[std::move(key)] = *owned_.back();
}

// When compression fails the key is still added, with empty bytes; decompress_asset then reports
// an early end for it.
void AssetTable::insert(std::string key, std::string_view plain) {
    auto c = compress_asset(plain);
    insert_compressed(std::move(key), c ? std::move(*c) : std::string());
}

// The result points into the map entry itself, so it must not outlive the table.
const std::string_view* AssetTable::find(std::string_view key) const {
    auto it = files_.find(key);
    return it == files_.end() ? nullptr : &it->second;
}

std::vector<std::string> AssetTable::keys() const {
    std::vector<std::string> k;
    for (const auto& [key, _] : files_) k.push_back(key);
    return k;
}

Result<std::string> compress_asset(std::string_view plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    std::size_t n = out.size();
    // n goes in as the capacity of the buffer and comes out as the bytes written. The size bound
    // is 0 when it would overflow, which the empty check turns into an error.
    if (out.empty() || !BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                              plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), &n,
                                              reinterpret_cast<std::uint8_t*>(out.data())))
        return fail("cannot compress the file");
    out.resize(n);
    return out;
}

Result<std::string> decompress_asset(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!dec) return fail("out of memory for the decoder");
    std::string out;
    out.reserve(compressed.size());
    // Input and output both pass through fixed blocks: a 10000-byte entry is fed as 4096, 4096 and
    // 1808 bytes.
    std::array<std::uint8_t, 4096> in_buf{}, out_buf{};
    std::size_t consumed = 0;
    std::size_t avail_in = 0;
    const std::uint8_t* next_in = in_buf.data();
    for (;;) {
        // Refilled only once the decoder has taken everything, since next_in points into in_buf
        // and a refill would overwrite unread bytes.
        if (avail_in == 0 && consumed < compressed.size()) {
            avail_in = std::min(in_buf.size(), compressed.size() - consumed);
            std::copy_n(compressed.data() + consumed, avail_in, in_buf.data());
            consumed += avail_in;
            next_in = in_buf.data();
        }
        std::size_t avail_out = out_buf.size();
        std::uint8_t* next_out = out_buf.data();
        auto r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The block is emptied after every call, so a request for more output needs no branch of
        // its own: the loop just comes round with a fresh buffer.
        out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - avail_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // An entry must be exactly one stream; bytes left in the block or not yet read make it
            // an error.
            if (avail_in != 0 || consumed < compressed.size()) return fail("data after the end of the stream");
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_ERROR)
            return fail(std::string("corrupt data: ") +
                        BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get())));
        // Without this check a truncated or empty entry would loop forever, asking for input that
        // does not exist.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && consumed >= compressed.size())
            return fail("the stream ends early");
    }
}

// Inline styles and data: images are the two allowances beyond the application's own origin.
// base-uri and form-action are spelled out because they do not fall back to default-src.
std::string_view content_security_policy() {
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
           "img-src 'self' data:; connect-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
           "form-action 'none'";
}

std::string asset_content_type(std::string_view path, std::string_view bytes) {
    if (path.ends_with(".svg")) return std::string(by_extension(path));
    auto s = sniff(bytes);
    return std::string(s.empty() ? by_extension(path) : s);
}

AssetResponse resolve_asset(const AssetTable& table, std::string_view url) {
    // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the file
    // name.
    std::string_view u = url.substr(0, url.find_first_of("?#"));
    std::string_view raw = u.starts_with(kAppOrigin) ? u.substr(kAppOrigin.size()) : std::string_view{};
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = lossy_utf8(percent_decode(raw));
    if (path.empty()) path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);

    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    AssetResponse r;
    // Set before the search so that the 500 answer carries them too.
    r.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
                 {"Content-Security-Policy", std::string(content_security_policy())},
                 {"X-Content-Type-Options", "nosniff"}};
    std::string last_error;
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        if (const std::string_view* f = table.find(candidates[i])) {
            auto plain = decompress_asset(*f);
            if (plain) {
                r.content_type = asset_content_type(path, *plain);
                r.body = std::move(*plain);
                return r;
            }
            // Kept for the final answer; if a later candidate works, this text goes no further
            // than the log.
            last_error = "cannot decompress " + candidates[i] + ": " + plain.error().message;
            log().warn("{}", last_error);
        }
        if (i + 1 < std::size(candidates))
            log().debug("asset {} not found, trying {}", path, candidates[i + 1]);
    }
    r.status = 500;
    r.content_type = "text/plain";
    r.body = last_error.empty() ? "asset not found: " + path : last_error;
    log().error("{}", r.body);
    return r;
}

}  // namespace pw
