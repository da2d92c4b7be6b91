#pragma once
// The interface's built files, served to the web view from the application's own scheme.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace pw {

inline constexpr std::string_view kAppScheme = "pondwisp";
inline constexpr std::string_view kAppOrigin = "pondwisp://localhost";

// Exact-match map from "/path/in/dist" to the file's Brotli-compressed bytes.
class AssetTable {
public:
    AssetTable() = default;
    // The files compiled into the program; the bytes stay in its read-only data.
    static const AssetTable& embedded();
    // Adds a file from its plain bytes, compressing them (tests and tools).
    void insert(std::string key, std::string_view plain);
    // Adds already compressed bytes as they are.
    void insert_compressed(std::string key, std::string compressed);
    // The compressed bytes of `key`, or none.
    const std::string_view* find(std::string_view key) const;
    std::size_t size() const { return files_.size(); }
    std::vector<std::string> keys() const;

private:
    std::map<std::string, std::string_view, std::less<>> files_;
    std::vector<std::unique_ptr<std::string>> owned_;  // bytes of inserted files
};

// Decompresses one table entry.
Result<std::string> decompress_asset(std::string_view compressed);
Result<std::string> compress_asset(std::string_view plain);

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
    std::string body;
};

// The policy sent with every answer: scripts, styles and fonts only from the application's
// own files.
std::string_view content_security_policy();
// Content type for a path and the file's first bytes.
std::string asset_content_type(std::string_view path, std::string_view bytes);
// Answers one request of the web view for `url`: the file, the HTML page for any path that
// names no file, or a 500 text answer when not even the page can be given.
AssetResponse resolve_asset(const AssetTable& table, std::string_view url);

}  // namespace pw
