#include "updater/staged_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/owned_files.hpp"

namespace pw {
namespace {

std::string os_error(int e) { return std::strerror(e); }

}  // namespace

StagedFile::StagedFile(std::filesystem::path target, std::filesystem::path path, int fd, mode_t mode)
    : target_(std::move(target)), path_(std::move(path)), fd_(fd), mode_(mode) {}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : target_(std::move(o.target_)), path_(std::move(o.path_)), fd_(o.fd_), mode_(o.mode_), size_(o.size_),
      committed_(o.committed_) {
    o.fd_ = -1;
    o.committed_ = true;
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

Result<StagedFile> StagedFile::beside(const std::filesystem::path& target) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return fail("cannot replace " + target.string() + ": " + os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("cannot replace " + target.string() + ": not a regular file");
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("cannot write beside " + target.string() + ": " + os_error(errno));
    return StagedFile(target, tmpl, fd, st.st_mode & 07777);
}

Result<void> StagedFile::append(std::string_view data) {
    if (int e = write_all_fd(fd_, data); e != 0) return fail("cannot write " + path_.string() + ": " + os_error(e));
    size_ += data.size();
    return {};
}

Result<void> StagedFile::with_contents(const std::function<Result<void>(std::span<const std::uint8_t>)>& fn) const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return fail("cannot read " + path_.string() + ": " + os_error(errno));
    if (st.st_size == 0) return fn({});
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return fail("cannot read " + path_.string() + ": " + os_error(errno));
    auto r = fn(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(st.st_size)));
    ::munmap(p, static_cast<std::size_t>(st.st_size));
    return r;
}

Result<void> StagedFile::commit() {
    if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0)
        return fail("cannot finish " + path_.string() + ": " + os_error(errno));
    if (::rename(path_.c_str(), target_.c_str()) != 0)
        return fail("cannot put the update in place of " + target_.string() + ": " + os_error(errno));
    committed_ = true;
    int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace pw
