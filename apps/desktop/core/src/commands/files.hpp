#pragma once
// Showing files and folders in the desktop's file manager, and saving a file.
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace pw::commands {

// "file://" and the absolute path, every byte but A-Z a-z 0-9 - . _ ~ / percent-encoded, so
// the text never reads as a program option nor needs quoting.
std::string file_uri(const std::filesystem::path& absolute_path);
// Creates or truncates the file and writes all of `content`; the error is the system's
// description with its number, "No such file or directory (os error 2)".
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0666);
// The same for a path from outside: only a regular file (or a new one) is written, without
// blocking on a FIFO or opening a device; anything else is "not a regular file".
Result<void> write_regular_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0666);
// Opens a folder in the file manager (`gio open <uri>`), without waiting for it.
Result<void> open_folder(const std::filesystem::path& absolute_path);

}  // namespace pw::commands
