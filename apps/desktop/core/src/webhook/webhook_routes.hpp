#pragma once
// Routing of the webhook receiver: "/:webhook_id" and "/:webhook_id/*path", any method.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pw::webhook_routes {

struct Route {
    std::string webhook_id;            // first path segment, percent-decoded
    std::string path;                  // "" for the bare id, else "/" + the decoded rest
    std::optional<std::string> query;  // raw text after the first "?", none without "?"
};

enum class RouteError {
    not_found,    // no route matches (answered 404, empty body)
    bad_request,  // target or decoded parameters are not UTF-8 (answered 400)
};

// Percent-decodes; a "%" not followed by two hex digits stays as it is, "+" stays "+".
std::string percent_decode(std::string_view s);

// Accepts origin-form ("/a/b?q") and absolute-form ("http://host/a/b?q") targets.
std::expected<Route, RouteError> route_target(std::string_view target);

}  // namespace pw::webhook_routes
