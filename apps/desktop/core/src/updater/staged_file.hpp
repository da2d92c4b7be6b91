#pragma once
// A new version of a program file, written privately beside it and then put in its place (a
// FileReplacement with the target's mode).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "support/error.hpp"
#include "support/owned_files.hpp"

namespace pw {

class StagedFile {
public:
    // Starts the replacement of `target`, an existing regular file.
    static Result<StagedFile> beside(const std::filesystem::path& target);

    Result<void> append(std::string_view data);
    std::uint64_t size() const { return size_; }
    // Calls `fn` with the bytes as written to the file (read back from it).
    Result<void> with_contents(const std::function<Result<void>(std::span<const std::uint8_t>)>& fn) const;
    // Puts the file in place of the target.
    Result<void> commit();

    const std::filesystem::path& path() const { return file_.path(); }

private:
    StagedFile(std::filesystem::path target, FileReplacement file) : target_(std::move(target)), file_(std::move(file)) {}
    std::filesystem::path target_;
    FileReplacement file_;
    std::uint64_t size_ = 0;
};

}  // namespace pw
