#pragma once
// The application's 52 commands by name: the "main" ones in call order on one serial worker,
// the others as tasks on the asynchronous run time.
#include <string_view>

#include "commands/command.hpp"
#include "framework/app.hpp"

namespace pw {

// Takes over the invocation and answers it (at once or later) when the name is one of the
// commands; returns false otherwise, and the framework answers "Command {name} not found".
bool dispatch_command(const AppHandle& app, Invocation& inv);

namespace commands {
// The command of that exact name, or null.
const Command* find_command(std::string_view name);
// Every command, in the groups' order.
const std::vector<Command>& all_commands();
// Returns once the serial worker has run every job posted to it before this call, among them
// the release of a finished task's handle on the application.
void wait_for_main_worker();
}  // namespace commands

}  // namespace pw
