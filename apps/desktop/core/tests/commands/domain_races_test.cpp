// Test kind: integration
// Two lifecycle commands on one domain at once, through the dispatcher: whatever order they
// take, the stored row, the map entry and the routes file agree afterwards, and a finished
// delete is never undone. Also the faults around them: a routes file that cannot be written,
// an unreadable stored row.
#include "commands/domains.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <unistd.h>

#include "support/log_targets.hpp"
#include "support/owned_files.hpp"
#include "support/text.hpp"
#include "testing/commands_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/db_fixtures.hpp"

namespace fs = std::filesystem;
using pw::ordered_json;
using pw::testing::CommandHarness;
using pw::testing::CommandReply;
using pw::testing::LogCapture;
using pw::testing::RawDb;

namespace {

struct DomainRaces : ::testing::Test {
    CommandHarness h;

    std::string create(const std::string& name, int port) {
        auto r = h.call("create_domain", {{"request", {{"name", name}, {"targetPort", port}}}});
        EXPECT_TRUE(r.ok) << r.text();
        return r.ok ? r.value["id"].get<std::string>() : std::string();
    }

    // Both calls started together; waits for both answers.
    std::pair<CommandReply, CommandReply> race(std::string_view a, ordered_json args_a, std::string_view b,
                                               ordered_json args_b) {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<CommandReply> ra, rb;
        h.call_async(a, std::move(args_a), [&](CommandReply r) {
            std::lock_guard lk(mu);
            ra = std::move(r);
            cv.notify_all();
        });
        h.call_async(b, std::move(args_b), [&](CommandReply r) {
            std::lock_guard lk(mu);
            rb = std::move(r);
            cv.notify_all();
        });
        std::unique_lock lk(mu);
        EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return ra && rb; })) << a << " + " << b;
        return {ra.value_or(CommandReply{}), rb.value_or(CommandReply{})};
    }

    // "" when the database, the map and the routes file tell the same story; else what differs.
    std::string disagreement() {
        RawDb raw(h.data_dir() / "pondwisp.db");
        std::map<std::string, std::string> stored;  // id -> name:port:enabled
        for (auto& row : raw.rows("SELECT id, name, target_port, enabled FROM domains"))
            stored[row[0]] = row[1] + ":" + row[2] + ":" + row[3];
        std::map<std::string, std::string> mapped;
        std::set<std::string> served;
        {
            auto map = h.state->domains->blocking_read();
            for (auto& [id, d] : *map) {
                mapped[id] = d.name + ":" + std::to_string(d.target_port) + ":" + (d.enabled ? "1" : "0");
                if (d.enabled != (d.status == pw::DomainStatus::active)) return "status of " + d.name;
                if (d.enabled) served.insert(pw::full_domain_name(d.name) + ":" + std::to_string(d.target_port));
            }
        }
        if (stored != mapped) return "rows and map differ";
        auto routes = h.routes();
        if (std::set<std::string>(routes.begin(), routes.end()) != served)
            return "routes: " + pw::testing::join(routes, ",");
        return "";
    }
};

}  // namespace

TEST_F(DomainRaces, EveryPairEndsInAgreement) {
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
        // Toggle on racing delete: whichever wins, the delete is final.
        std::string id = create("race-a" + std::to_string(i), 3000 + i % 100);
        ASSERT_TRUE(h.call("toggle_domain", {{"id", id}, {"enabled", false}}).ok);
        auto [on, del] = race("toggle_domain", {{"id", id}, {"enabled", true}}, "delete_domain", {{"id", id}});
        ASSERT_TRUE(del.ok) << del.text();
        ASSERT_TRUE(on.ok || on.error == "Domain not found") << on.text();
        ASSERT_EQ(disagreement(), "") << "toggle on + delete, round " << i;
        ASSERT_FALSE(h.state->domains->blocking_read()->contains(id));

        // Toggle on racing toggle off: stored flag, map and route follow the one that came last.
        id = create("race-b" + std::to_string(i), 4000 + i % 100);
        if (i % 2) {
            ASSERT_TRUE(h.call("toggle_domain", {{"id", id}, {"enabled", false}}).ok);
        }
        auto [up, down] = race("toggle_domain", {{"id", id}, {"enabled", true}}, "toggle_domain",
                               {{"id", id}, {"enabled", false}});
        ASSERT_TRUE(up.ok && down.ok) << up.text() << " / " << down.text();
        ASSERT_EQ(disagreement(), "") << "toggle on + toggle off, round " << i;
        ASSERT_TRUE(h.call("delete_domain", {{"id", id}}).ok);

        // Update racing delete: an update never brings a deleted domain back.
        id = create("race-c" + std::to_string(i), 5000 + i % 100);
        auto [upd, gone] = race("update_domain",
                                {{"id", id}, {"request", {{"name", "moved-c" + std::to_string(i)}, {"targetPort", 6000}}}},
                                "delete_domain", {{"id", id}});
        ASSERT_TRUE(gone.ok) << gone.text();
        ASSERT_TRUE(upd.ok || upd.error == "Domain not found") << upd.text();
        ASSERT_EQ(disagreement(), "") << "update + delete, round " << i;
        ASSERT_FALSE(h.state->domains->blocking_read()->contains(id));
    }
    EXPECT_TRUE(h.routes().empty());
}

// A routes file that cannot be written (another user's, a link, a directory): the domain shows
// status "error" with the file and the reason, in the answer, the list and the log.
TEST(DomainRoutesFault, PlantedRoutesFileGivesStatusError) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string reason;  // after "Could not add route: "
    } cases[] = {
        {"another user's file",
         [](const fs::path& p) {
             ASSERT_TRUE(pw::write_file_atomic(p, "other.localhost:1\n"));
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         " is owned by another user"},
        {"a link", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, " is a symbolic link"},
        {"a directory", [](const fs::path& p) { fs::create_directories(p); }, " is not a regular file"},
    };
    for (const auto& c : cases) {
        CommandHarness h;
        LogCapture log{pw::log_targets::kServices};
        c.plant(h.routes_file());
        const std::string why = "Could not add route: Routes file refused: " + h.routes_file().string() + c.reason;
        auto made = h.call("create_domain", {{"request", {{"name", "shop"}, {"targetPort", 3000}}}});
        ASSERT_TRUE(made.ok) << c.name << ": " << made.text();
        EXPECT_EQ(made.value["status"], "error") << c.name;
        EXPECT_EQ(made.value["enabled"], true) << c.name;
        EXPECT_EQ(made.value["error"], why) << c.name;
        auto listed = h.call("list_domains");
        ASSERT_EQ(listed.value.size(), 1u);
        EXPECT_EQ(listed.value[0]["status"], "error") << c.name;
        EXPECT_EQ(listed.value[0]["error"], why) << c.name;
        EXPECT_TRUE(log.has("WARN " + why)) << c.name;

        // Off, the error goes; on again while the file is still refused, it comes back.
        auto off = h.call("toggle_domain", {{"id", made.value["id"]}, {"enabled", false}});
        EXPECT_EQ(off.value["status"], "inactive") << c.name;
        EXPECT_FALSE(off.value.contains("error")) << c.name;
        auto on = h.call("toggle_domain", {{"id", made.value["id"]}, {"enabled", true}});
        EXPECT_EQ(on.value["status"], "error") << c.name;
        EXPECT_EQ(on.value["error"], why) << c.name;
    }
}

// The duplicate-name check reads only the name column: one unreadable row does not stop a
// create, and the check logs nothing of its own.
TEST(DomainNames, UnreadableRowDoesNotStopCreate) {
    CommandHarness h;
    {
        RawDb raw(h.data_dir() / "pondwisp.db");
        raw.exec("INSERT INTO domains (id, name, target_host, target_port, target_https, enabled, created_at, "
                 "updated_at) VALUES ('bad', 'broken', 'localhost', 3000, NULL, 1, 't', 't')");
    }
    LogCapture log{pw::testing::kDbLogTargets};
    auto made = h.call("create_domain", {{"request", {{"name", "fresh"}, {"targetPort", 3001}}}});
    ASSERT_TRUE(made.ok) << made.text();
    EXPECT_EQ(made.value["status"], "active");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Saved domain to database: fresh"});

    // The rule still holds: another spelling of a stored full name is refused.
    auto twin = h.call("create_domain", {{"request", {{"name", "fresh.localhost"}, {"targetPort", 3002}}}});
    EXPECT_EQ(twin.text(),
              "error: Failed to save domain: full domain name \"fresh.localhost\" is already used by the domain "
              "\"fresh\"");
    auto renamed = h.call("update_domain", {{"id", made.value["id"]}, {"request", {{"name", "broken.localhost"}}}});
    EXPECT_EQ(renamed.text(),
              "error: Failed to update domain: full domain name \"broken.localhost\" is already used by the "
              "domain \"broken\"");
}
