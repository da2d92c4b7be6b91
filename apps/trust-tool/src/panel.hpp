#pragma once
#include <string>

#include "certificate.hpp"

namespace sorvane {

// Opens the display for the program `name`, taking no options from the command line; false
// when there is none.
bool init_display(const char* name);

// Shows the trust panel modally and returns 1 when the default button was chosen, 0 for the
// alternate button, Escape or closing the window.
int run_trust_panel(const Trust& trust, const std::string& message, const std::string& default_title,
                    const std::string& alternate_title);

}  // namespace sorvane
