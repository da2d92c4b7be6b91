#pragma once
// A new version of a file, written privately beside it and then renamed over it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "support/error.hpp"

namespace pw {

class StagedFile {
public:
    // Creates the private file (mode 0600, a fresh name) in the directory of `target`, an
    // existing regular file.
    static Result<StagedFile> beside(const std::filesystem::path& target);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();  // removes the file unless it was committed

    Result<void> append(std::string_view data);
    std::uint64_t size() const { return size_; }
    // Calls `fn` with the bytes as written to the file (read back from it).
    Result<void> with_contents(const std::function<Result<void>(std::span<const std::uint8_t>)>& fn) const;
    // Gives the file the target's mode, flushes it to disk and renames it over the target.
    Result<void> commit();

    const std::filesystem::path& path() const { return path_; }

private:
    StagedFile(std::filesystem::path target, std::filesystem::path path, int fd, mode_t mode);
    std::filesystem::path target_, path_;
    int fd_ = -1;
    mode_t mode_ = 0;
    std::uint64_t size_ = 0;
    bool committed_ = false;
};

}  // namespace pw
