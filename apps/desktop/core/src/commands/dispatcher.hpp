#pragma once
#include "framework/app.hpp"

namespace pw {

// The application's commands by name. Returns false for a name it does not know; the
// framework then answers "Command {name} not found".
bool dispatch_command(const AppHandle& app, Invocation& inv);

}  // namespace pw
