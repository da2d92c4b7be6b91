// AppState: the routes written and removed and the map entries left behind.
#include "commands/app_state.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>
#include <map>
#include <mutex>

#include "routes/routes_service.hpp"
#include "support/owned_files.hpp"
#include "testing/db_fixtures.hpp"
#include "testing/io_pool.hpp"
#include "testing/temp_dir.hpp"

using pw::testing::run_coro;

namespace {

struct Routes {
    std::map<std::string, std::uint16_t> table;
    std::vector<std::string> calls;
    bool fail_add = false;
    pw::RouteOps ops() {
        return {[this](const std::string& n, std::uint16_t p) -> pw::Result<void> {
                    calls.push_back("add " + n);
                    if (fail_add) return pw::fail("routes file is a symbolic link");
                    table[n] = p;
                    return {};
                },
                [this](const std::string& n) -> pw::Result<void> {
                    calls.push_back("remove " + n);
                    table.erase(n);
                    return pw::fail("ignored");
                }};
    }
};

pw::Domain domain(std::string id, std::string name, std::uint16_t port) {
    return pw::testing::DomainBuilder(std::move(id), std::move(name)).port(port).enabled(false);
}

}  // namespace

TEST(AppState, StartWritesTheFullNameAndMarksActive) {
    struct Case {
        const char* name;
        const char* full;
    } cases[] = {{"shop", "shop.localhost"}, {"shop.localhost", "shop.localhost"}, {"a.b", "a.b.localhost"},
                 {"Shop.LOCALHOST", "Shop.LOCALHOST.localhost"}};
    for (auto& c : cases) {
        Routes routes;
        pw::AppState state(routes.ops());
        auto d = domain("id1", c.name, 3000);
        run_coro(state.start_domain(d));
        EXPECT_TRUE(d.enabled);
        EXPECT_EQ(d.status, pw::DomainStatus::active);
        EXPECT_EQ(routes.table, (std::map<std::string, std::uint16_t>{{c.full, 3000}})) << c.name;
        auto all = run_coro(state.list_domains());
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0], d);
    }
}

// A route that cannot be written leaves the domain enabled with status "error" and the reason,
// never "active" with no route; a later start that writes it clears the error.
TEST(AppState, RouteFailureShowsTheDomainAsError) {
    Routes routes;
    routes.fail_add = true;
    pw::AppState state(routes.ops());
    auto d = domain("id1", "shop", 3000);
    run_coro(state.start_domain(d));
    EXPECT_EQ(d.status, pw::DomainStatus::error);
    EXPECT_EQ(d.error, "Could not add route: routes file is a symbolic link");
    auto all = run_coro(state.list_domains());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].enabled);
    EXPECT_EQ(all[0], d);
    EXPECT_EQ(pw::domain_to_json(d)["error"], "Could not add route: routes file is a symbolic link");

    routes.fail_add = false;
    run_coro(state.start_domain(d));
    EXPECT_EQ(d.status, pw::DomainStatus::active);
    EXPECT_FALSE(d.error);
    EXPECT_FALSE(pw::domain_to_json(d).contains("error"));
}

TEST(AppState, StopAndDelete) {
    Routes routes;
    pw::AppState state(routes.ops());
    auto a = domain("a", "shop", 3000);
    auto b = domain("b", "blog.localhost", 4000);
    run_coro(state.start_domain(a));
    run_coro(state.start_domain(b));

    routes.calls.clear();
    ASSERT_TRUE(run_coro(state.stop_domain("unknown")));
    EXPECT_TRUE(routes.calls.empty());

    ASSERT_TRUE(run_coro(state.stop_domain("a")));  // a failing removal is ignored
    EXPECT_EQ(routes.table, (std::map<std::string, std::uint16_t>{{"blog.localhost", 4000}}));
    auto all = run_coro(state.list_domains());
    ASSERT_EQ(all.size(), 2u);
    for (auto& d : all) {
        if (d.id != "a") continue;
        EXPECT_FALSE(d.enabled);
        EXPECT_EQ(d.status, pw::DomainStatus::inactive);
        EXPECT_EQ(d.target_port, 3000);
    }

    routes.calls.clear();
    ASSERT_TRUE(run_coro(state.delete_domain("a")));
    EXPECT_EQ(routes.calls, std::vector<std::string>{"remove shop.localhost"});
    ASSERT_TRUE(run_coro(state.delete_domain("b")));
    EXPECT_TRUE(routes.table.empty());
    EXPECT_TRUE(run_coro(state.list_domains()).empty());
}

TEST(AppState, RoutesFileLinesFollowStartAndStop) {
    namespace fs = std::filesystem;
    pw::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    fs::path routes = dir / "routes";
    pw::AppState state(pw::routes_file_ops(routes));
    auto a = domain("a", "shop", 3000);
    auto b = domain("b", "blog.localhost", 4000);
    run_coro(state.start_domain(a));
    run_coro(state.start_domain(b));
    auto table = pw::parse_routes(pw::read_routes_file(routes).text);
    EXPECT_EQ(table, (pw::RouteTable{{"shop.localhost", 3000}, {"blog.localhost", 4000}}));
    ASSERT_TRUE(run_coro(state.stop_domain("a")));
    EXPECT_EQ(pw::parse_routes(pw::read_routes_file(routes).text), (pw::RouteTable{{"blog.localhost", 4000}}));

    // A routes file that is a link is never written through; the domain says why it has no route.
    ASSERT_TRUE(pw::write_file_atomic(dir / "elsewhere", "keep"));
    fs::remove(routes);
    fs::create_symlink(dir / "elsewhere", routes);
    auto c = domain("c", "api", 5000);
    run_coro(state.start_domain(c));
    EXPECT_EQ(c.status, pw::DomainStatus::error);
    EXPECT_EQ(c.error, "Could not add route: Routes file refused: " + routes.string() + " is a symbolic link");
    EXPECT_EQ(*pw::read_file(dir / "elsewhere"), "keep");
}
