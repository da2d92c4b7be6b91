/*
 * Wraps a FileReplacement for swapping a program file: beside checks the target and opens the
 * replacement, append fills it, with_contents shows the written bytes to a checker, and commit
 * puts it in place. Nothing here forces the check before the commit, so the caller must keep that
 * order.
 */
#include "updater/staged_file.hpp"

#include <cerrno>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

namespace pw {

Result<StagedFile> StagedFile::beside(const std::filesystem::path& target) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return fail("cannot replace " + target.string() + ": " + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("cannot replace " + target.string() + ": not a regular file");
    // The mask drops the file type and keeps the permission and special bits: 0100755 becomes
    // 0755, so the new program stays executable.
    auto file = FileReplacement::beside(target, st.st_mode & 07777);
    if (!file) return fail("cannot write beside " + target.string() + ": ", file.error());
    return StagedFile(target, std::move(*file));
}

Result<void> StagedFile::append(std::string_view data) {
    if (auto w = file_.append(data); !w) return fail("cannot write " + path().string() + ": ", w.error());
    size_ += data.size();
    return {};
}

Result<void> StagedFile::with_contents(const std::function<Result<void>(std::span<const std::uint8_t>)>& fn) const {
    struct stat st{};
    if (::fstat(file_.fd(), &st) != 0) return fail("cannot read " + path().string() + ": " + os_error_text(errno));
    // mmap refuses a length of zero, so an empty file is passed on as an empty span.
    if (st.st_size == 0) return fn({});
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, file_.fd(), 0);
    if (p == MAP_FAILED) return fail("cannot read " + path().string() + ": " + os_error_text(errno));
    // The span is valid only while `fn` runs, because the mapping is removed right after; `fn`
    // must not keep it.
    auto r = fn(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(st.st_size)));
    ::munmap(p, static_cast<std::size_t>(st.st_size));
    return r;
}

Result<void> StagedFile::commit() {
    if (auto c = file_.commit(); !c) return fail("cannot put the update in place of " + target_.string() + ": ", c.error());
    return {};
}

}  // namespace pw
