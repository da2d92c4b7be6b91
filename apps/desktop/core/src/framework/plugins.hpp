#pragma once
// Plugin operations that work without the window (tests call them directly).
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace pw {

// Whether the opener may be asked to open this target: a mail, telephone or web link.
bool shell_open_allowed(std::string_view target);
// The autostart entry for the program at `exe`.
Result<std::string> autostart_entry(const std::filesystem::path& exe);
inline constexpr std::string_view kAutostartFile = "pondwisp-desktop.desktop";

}  // namespace pw
