#pragma once
// The window's permission set: which framework and plugin operations the page may call.
#include <span>
#include <string_view>

namespace pw {

// The allowed "plugin:<plugin>|<operation>" keys, sorted.
std::span<const std::string_view> allowed_plugin_operations();
// Who makes a call: the calling window's label and whether its page is the application's own.
struct CallOrigin {
    std::string_view window = "main";
    bool local = true;
};

// Whether a "plugin:" call is let through: the operation is granted, and every grant is for
// the local pages of the window "main".
bool plugin_operation_allowed(std::string_view name, CallOrigin from = {});

}  // namespace pw
