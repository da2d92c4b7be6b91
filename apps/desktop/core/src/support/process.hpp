#pragma once
// External programs: argv without a shell, empty standard input, standard output and error
// drained together. A program that cannot be started is an Error carrying the system's
// description, "No such file or directory (os error 2)"; one that ran and exited non-zero is a
// ProcessOutput with that status.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace pw {

struct ProcessOutput {
    int exit_code = -1;   // -1 when ended by a signal
    int term_signal = 0;  // the signal that ended it, else 0
    std::string stdout_text;
    std::string stderr_text;
    [[nodiscard]] bool success() const { return exit_code == 0; }
};

struct ProcessOptions {
    std::vector<std::pair<std::string, std::string>> extra_env;  // added to (or replacing in) the environment
    // run_process only: past this the program and everything it started in its process group
    // are killed, and the run is an Error "{program}: timed out after {n} ms".
    std::optional<std::chrono::milliseconds> time_limit;
};

// Directory searched before PATH for programs named without a slash (the stand-ins).
void set_tools_dir(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> tools_dir();
// Resolves a program name: a path with a slash as is, else the tools directory, then PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs to completion.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
// Starts and does not wait; the child is reaped in the background.
Result<void> spawn_detached(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

}  // namespace pw
