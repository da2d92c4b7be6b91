#pragma once
// File snapshots and file helpers for the certificate tests.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace pw::testing {

// Every entry below `root`: relative path -> "dir", "link:<target>" or "file:<mode>:<content>".
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);
std::string slurp(const std::filesystem::path& p);
void spit(const std::filesystem::path& p, std::string_view data);
unsigned file_mode(const std::filesystem::path& p);
// Sets a file's modification time to now + offset seconds.
void set_mtime_offset(const std::filesystem::path& p, long long offset_seconds);

}  // namespace pw::testing
