#pragma once
// Temporary directories, file snapshots and log capture for the certificate tests.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace pw::testing {

struct CertsTempDir {
    std::filesystem::path path;
    CertsTempDir();
    ~CertsTempDir();
    CertsTempDir(const CertsTempDir&) = delete;
    CertsTempDir& operator=(const CertsTempDir&) = delete;
};

// Every entry below `root`: relative path -> "dir", "link:<target>" or "file:<mode>:<content>".
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);
std::string slurp(const std::filesystem::path& p);
void spit(const std::filesystem::path& p, std::string_view data);
unsigned file_mode(const std::filesystem::path& p);
// Sets a file's modification time to now + offset seconds.
void set_mtime_offset(const std::filesystem::path& p, long long offset_seconds);

class CapturedLog {
public:
    // Captures every line of `target` at DEBUG and above.
    explicit CapturedLog(std::string_view target);
    ~CapturedLog();
    // "INFO Text", "DEBUG Text", "WARN Text", "ERROR Text" in order.
    std::vector<std::string> lines() const;
    bool has(std::string_view line) const;
    void clear();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::string target_;
};

}  // namespace pw::testing
