#pragma once
// The interface's built files, served to the web view from the application's own scheme.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace pw {

inline constexpr std::string_view kAppScheme = "pondwisp";
inline constexpr std::string_view kAppOrigin = "pondwisp://localhost";

// Exact-match map from "/path/in/dist" to the file's bytes.
class AssetTable {
public:
    AssetTable() = default;
    // Reads every regular file under `dir` (symbolic links are not followed).
    static Result<AssetTable> load_dir(const std::filesystem::path& dir);
    void insert(std::string key, std::string bytes) { files_[std::move(key)] = std::move(bytes); }
    const std::string* find(std::string_view key) const;
    std::size_t size() const { return files_.size(); }

private:
    std::map<std::string, std::string, std::less<>> files_;
};

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
    std::string body;
};

// The policy sent with every answer: scripts only from the application's own files.
std::string_view content_security_policy();
// Content type for a path and the file's first bytes.
std::string asset_content_type(std::string_view path, std::string_view bytes);
// Answers one request of the web view for `url`: the file, the HTML page for any path that
// names no file, or a 500 text answer when not even the page exists.
AssetResponse resolve_asset(const AssetTable& table, std::string_view url);

}  // namespace pw
