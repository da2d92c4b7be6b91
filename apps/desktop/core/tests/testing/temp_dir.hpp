#pragma once
// A fresh private directory (mode 0700) under the system's temporary directory, removed with
// everything in it when the object goes.
#include <filesystem>
#include <string>
#include <string_view>

namespace pw::testing {

class TempDir {
public:
    // The directory's name starts with `prefix` ("pw-test-XXXXXX").
    explicit TempDir(std::string_view prefix = "pw-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    std::string string() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

}  // namespace pw::testing
