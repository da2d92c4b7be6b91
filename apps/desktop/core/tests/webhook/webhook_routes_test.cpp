/*
 * Runs tables of request targets through route_target, which yields a webhook id, a decoded path
 * and an optional query, or a RouteError. Rows share no state, and each check prints its target.
 */
#include "webhook/webhook_routes.hpp"

#include <gtest/gtest.h>

using namespace pw::webhook_routes;

TEST(WebhookRoutes, TargetsMapToIdPathAndQuery) {
    // A missing query and an empty one differ: "/wh-abc123" gives nullopt, "/wh-abc123?" gives "".
    // Broken escapes such as "%zz" stay as they are, and "+" does not become a space.
    struct Case {
        std::string target;
        std::string id, path;
        std::optional<std::string> query;
    } cases[] = {
        {"/wh-abc123", "wh-abc123", "", std::nullopt},
        {"/wh-abc123?", "wh-abc123", "", ""},
        {"/wh-abc123/a/b?x=1&y=2?z", "wh-abc123", "/a/b", "x=1&y=2?z"},
        {"/wh-abc123/", "wh-abc123", "/", std::nullopt},
        {"/wh%2Dabc/a%20b%2fc+d", "wh-abc", "/a b/c+d", std::nullopt},
        {"/wh-abc/100%/%zz%4", "wh-abc", "/100%/%zz%4", std::nullopt},
        {"/wh-abc/caf\xc3\xa9", "wh-abc", "/caf\xc3\xa9", std::nullopt},
        {"http://127.0.0.1:19999/wh-abc/p?q", "wh-abc", "/p", "q"},
        {"HTTPS://host/wh-abc", "wh-abc", "", std::nullopt},
    };
    for (auto& c : cases) {
        auto r = route_target(c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->webhook_id, c.id) << c.target;
        EXPECT_EQ(r->path, c.path) << c.target;
        EXPECT_EQ(r->query, c.query) << c.target;
    }
}

TEST(WebhookRoutes, UnroutableAndUndecodableTargets) {
    // Without an id in first place the answer is not_found. Bytes that are not valid UTF-8, raw or
    // after decoding, give bad_request, in the query too.
    struct Case {
        std::string target;
        RouteError error;
    } cases[] = {
        {"/", RouteError::not_found},
        {"", RouteError::not_found},
        {"*", RouteError::not_found},
        {"//wh-abc", RouteError::not_found},
        {"/?x=1", RouteError::not_found},
        {"http://host", RouteError::not_found},
        {"/wh-abc/%FF", RouteError::bad_request},
        {"/%C3%28", RouteError::bad_request},
        {"/wh-abc/\xff", RouteError::bad_request},
        {"/wh-abc?q=\xc3", RouteError::bad_request},
    };
    for (auto& c : cases) {
        auto r = route_target(c.target);
        ASSERT_FALSE(r) << c.target;
        EXPECT_EQ(r.error(), c.error) << c.target;
    }
}
