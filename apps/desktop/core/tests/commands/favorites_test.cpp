// Test kind: integration
// The favourite ports on a real database, each answered with its live listener.
#include "commands/favorites.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/commands_harness.hpp"
#include "support/log_targets.hpp"

using pw::ordered_json;
using pw::testing::LogCapture;
using pw::testing::CommandHarness;
using pw::testing::Listener;

// Two favourites are added, one on a port with a listener and one without. Each answer joins the
// stored record with a lookup made at that moment, so the status is the listener's object or null
// and can change between two calls with no write to the database.
TEST(Favorites, NewestFirstWithTheirLiveStatus) {
    CommandHarness h;
    LogCapture log(pw::log_targets::kCommandsPorts);
    // Run in a child process, so the pid can be told from the test's own and the listener can be
    // killed later without ending the test.
    Listener busy(Listener::Where::child);
    std::uint16_t unused = Listener().port();  // bound, then closed: nothing listens there

    auto first = h.call("add_favorite_port", {{"request", {{"port", busy.port()}, {"name", "api"}}}});
    ASSERT_TRUE(first.ok) << first.text();
    EXPECT_EQ(first.value["status"]["pid"], busy.pid());
    auto second = h.call("add_favorite_port", {{"request", {{"port", unused}}}});
    ASSERT_TRUE(second.ok) << second.text();
    // A name left out is stored as null, and the record still carries the key.
    EXPECT_EQ(second.value["name"], nullptr);
    EXPECT_EQ(second.value["status"], nullptr);
    std::vector<std::string> keys;
    for (auto it = first.value.begin(); it != first.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "port", "name", "createdAt", "status"}));

    auto list = h.call("list_favorite_ports").value;
    ASSERT_EQ(list.size(), 2u);
    // The second favourite added comes first, so index 1 is the busy port here and in the last
    // check.
    EXPECT_EQ(list[0]["port"], unused);
    EXPECT_EQ(list[1]["port"], busy.port());
    EXPECT_EQ(list[1]["status"]["pid"], busy.pid());
    EXPECT_EQ(list[0]["status"], nullptr);
    EXPECT_TRUE(log.has("INFO Added port " + std::to_string(busy.port()) + " to favorites"));

    // The listener goes away: the next answer says so.
    ::kill(busy.pid(), SIGKILL);
    // SIGKILL takes effect asynchronously. Waiting for the child makes sure its socket is closed
    // before the next lookup.
    busy.wait_child();
    EXPECT_EQ(h.call("list_favorite_ports").value[1]["status"], nullptr);
}

TEST(Favorites, AddUpdateRemoveAndTheirErrors) {
    CommandHarness h;
    LogCapture log(pw::log_targets::kCommandsPorts);
    // Port 0 is refused although the database is open; the message comes from the check on the
    // number.
    EXPECT_EQ(h.call("add_favorite_port", {{"request", {{"port", 0}}}}).text(), "error: Invalid port number");
    auto a = h.call("add_favorite_port", {{"request", {{"port", 3000}, {"name", ""}}}});
    ASSERT_TRUE(a.ok) << a.text();
    // An empty name is kept as an empty string and is not turned into null.
    EXPECT_EQ(a.value["name"], "");
    // The port alone decides what a duplicate is; a different name does not help.
    EXPECT_EQ(h.call("add_favorite_port", {{"request", {{"port", 3000}, {"name", "again"}}}}).text(),
              "error: Port 3000 is already in favorites");
    auto b = h.call("add_favorite_port", {{"request", {{"port", 3001}, {"name", nullptr}}}});
    EXPECT_EQ(b.value["name"], nullptr);

    std::string id = a.value["id"];
    auto named = h.call("update_favorite_port", {{"id", id}, {"name", "web"}});
    EXPECT_EQ(named.value["name"], "web");
    // An update keeps the creation time, so a renamed favourite does not move in the newest-first
    // order.
    EXPECT_EQ(named.value["createdAt"], a.value["createdAt"]);
    EXPECT_TRUE(log.has("INFO Updated favorite port: " + id));
    // The name is replaced, not merged: leaving it out clears "web" to null.
    EXPECT_EQ(h.call("update_favorite_port", {{"id", id}}).value["name"], nullptr);
    EXPECT_EQ(h.call("update_favorite_port", {{"id", "nope"}, {"name", "x"}}).text(),
              "error: Favorite port not found");

    EXPECT_EQ(h.call("remove_favorite_port", {{"id", id}}).text(), "null");
    EXPECT_TRUE(log.has("INFO Removed favorite port: " + id));
    // Removing an unknown id counts as success and is even logged as a removal. Only update
    // reports an id it cannot find.
    EXPECT_EQ(h.call("remove_favorite_port", {{"id", "nope"}}).text(), "null");
    EXPECT_TRUE(log.has("INFO Removed favorite port: nope"));
    auto list = h.call("list_favorite_ports").value;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["port"], 3001);
}

TEST(FavoritesWithoutDatabase, DatabaseErrorsCarryTheirPrefix) {
    // Each command puts its own prefix before the same cause. Port 1 passes the number check, so
    // add reaches the database, and update reports the closed database rather than an id not
    // found.
    CommandHarness h({.open_database = false});
    EXPECT_EQ(h.call("list_favorite_ports").text(), "error: Failed to get favorite ports: Database not initialized");
    EXPECT_EQ(h.call("add_favorite_port", {{"request", {{"port", 1}}}}).text(),
              "error: Database error: Database not initialized");
    EXPECT_EQ(h.call("update_favorite_port", {{"id", "x"}}).text(),
              "error: Failed to update favorite port: Database not initialized");
    EXPECT_EQ(h.call("remove_favorite_port", {{"id", "x"}}).text(),
              "error: Failed to remove favorite port: Database not initialized");
}
