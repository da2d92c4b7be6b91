#pragma once
// The command groups; each file of the group returns its commands (see command.hpp).
#include <vector>

#include "commands/command.hpp"

namespace pw::commands {

std::vector<Command> domain_commands();       // domains.cpp
std::vector<Command> certificate_commands();  // certificates.cpp
std::vector<Command> file_commands();         // files.cpp
std::vector<Command> port_commands();         // ports.cpp
std::vector<Command> favorite_commands();     // favorites.cpp
std::vector<Command> settings_commands();     // settings.cpp
std::vector<Command> tunnel_commands();       // tunnels.cpp
std::vector<Command> traffic_commands();      // traffic.cpp
std::vector<Command> webhook_commands();      // webhooks.cpp

}  // namespace pw::commands
