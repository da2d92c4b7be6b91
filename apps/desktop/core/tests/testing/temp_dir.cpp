/*
 * Creates a uniquely named directory with mkdtemp and deletes it recursively on destruction.
 */
#include "testing/temp_dir.hpp"

#include <stdexcept>
#include <unistd.h>

namespace pw::testing {
namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so `tmpl` then holds the real name.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

}  // namespace pw::testing
