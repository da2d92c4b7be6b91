#pragma once
// The window's permission set: which framework and plugin operations the page may call.
#include <span>
#include <string_view>

namespace pw {

// The allowed "plugin:<plugin>|<operation>" keys, sorted.
std::span<const std::string_view> allowed_plugin_operations();
// Whether a "plugin:" call is let through for the main window's own page.
bool plugin_operation_allowed(std::string_view name);

}  // namespace pw
