#pragma once
// First-run system setup: installs pondwisp-helper as the launch daemon "com.pondwisp.helper"
// through a root shell script run by `osascript` with administrator privileges.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace pw {

#if defined(__APPLE__)
inline constexpr bool kMacLayout = true;
#else
inline constexpr bool kMacLayout = false;
#endif

struct SystemSetupConfig {
    // Put in front of every absolute path the setup looks at or the script touches (the
    // installed files, the old resolver files and launch daemons, the daemon's log files).
    // Empty in production; tests run the whole script under a temporary root.
    std::string root_prefix;
    // Group of the installed files. Debian has no "wheel" group.
    std::string admin_group = kMacLayout ? "wheel" : "root";
    // Outside macOS /Library/LaunchDaemons does not exist until the script makes it.
    bool create_daemon_dir = !kMacLayout;
    // Where the private script file is made; empty: $TMPDIR when absolute, else /tmp.
    std::filesystem::path script_dir;
};

inline constexpr std::string_view kInstalledHelper = "/usr/local/bin/pondwisp-helper";
inline constexpr std::string_view kHelperPlist = "/Library/LaunchDaemons/com.pondwisp.helper.plist";

class SystemSetup {
public:
    // Both the installed helper and its property list exist (links followed; errors count
    // as missing).
    static bool is_setup_complete(const SystemSetupConfig& config = {});
    // Runs the set-up script as root unless already complete. Blocks until it has run.
    static Result<void> setup(const std::optional<std::filesystem::path>& resource_dir,
                              const SystemSetupConfig& config = {});

    // The script, with `helper_path` (may be empty) inserted as one literal shell word.
    static std::string script(std::string_view helper_path, const SystemSetupConfig& config = {});
    // The AppleScript statement that runs `bash` on the script file as root.
    static std::string osascript_statement(std::string_view script_path);
};

// One single-quoted shell word that the shell reads back exactly as `text`.
std::string shell_quote(std::string_view text);

// The setup hook's entry: prints the outcome and always returns.
void ensure_setup_complete(const std::optional<std::filesystem::path>& resource_dir,
                           const SystemSetupConfig& config = {});

}  // namespace pw
