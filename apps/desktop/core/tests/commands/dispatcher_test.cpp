// Test kind: integration
// The dispatcher through the framework's invoke: all 52 names with where they run, names it
// does not know, and the argument reader's refusals before any body runs.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "testing/commands_harness.hpp"

using pw::ordered_json;
using pw::commands::Runs;
using pw::testing::CommandHarness;

namespace {

// Names that must be marked `Runs::main`. A command moved to or from a background task has to
// change sets here too.
const std::set<std::string> kMain = {
    "get_port_info",    "kill_process_on_port", "list_favorite_ports",       "add_favorite_port",
    "update_favorite_port", "remove_favorite_port", "get_data_dir",          "open_data_dir",
    "check_port_status", "set_notifications_enabled", "get_notifications_enabled", "reveal_in_finder",
    "save_file"};

// Names that must be marked `Runs::task`. Together with the set above this is the complete table,
// 13 + 39 = 52.
const std::set<std::string> kTask = {
    "list_domains", "create_domain", "update_domain", "delete_domain", "toggle_domain", "init_certificates",
    "get_ca_path", "get_ca_certificate", "is_ca_trusted", "trust_ca", "untrust_ca", "list_certificates",
    "generate_certificate", "get_or_create_certificate", "delete_certificate", "reset_app", "create_tunnel",
    "connect_tunnel", "disconnect_tunnel", "delete_tunnel", "list_tunnels", "get_tunnel", "get_tunnels_for_domain",
    "get_tunnel_server_url", "replay_tunnel_request", "list_webhooks", "get_webhook", "create_webhook",
    "update_webhook", "delete_webhook", "connect_webhook", "disconnect_webhook", "get_webhook_requests",
    "get_webhook_request_detail", "clear_webhook_requests", "get_traffic", "get_traffic_detail", "clear_traffic",
    "replay_request"};

}  // namespace

TEST(Dispatcher, RoutesTheFiftyTwoNamesWhereTheyRun) {
    // A set silently drops a repeated name, so the sizes are checked first; otherwise a name typed
    // twice could hide one left out.
    EXPECT_EQ(kMain.size(), 13u);
    EXPECT_EQ(kTask.size(), 39u);
    std::set<std::string> seen;
    for (const auto& c : pw::commands::all_commands()) {
        std::string name(c.name);
        // `insert` reports false in `second` when the name is already there, which exposes a table
        // entry that appears twice.
        EXPECT_TRUE(seen.insert(name).second) << name << " twice";
        // The two comparisons work as a pair: a main or task command listed in neither set, or in
        // the wrong one, fails at least one of them.
        EXPECT_EQ(c.runs == Runs::main, kMain.contains(name)) << name;
        EXPECT_EQ(c.runs == Runs::task, kTask.contains(name)) << name;
        // Compares addresses, not contents: the lookup must return the very entry that the table
        // walk visits, so the table has to live in lasting storage.
        EXPECT_EQ(pw::commands::find_command(name), &c);
    }
    // With duplicates ruled out and each name matched to a set, the total shows that no listed
    // command is missing from the table.
    EXPECT_EQ(seen.size(), 52u);
}

TEST(Dispatcher, UnknownNamesAreTheFrameworksNotFound) {
    CommandHarness h({.open_database = false});
    // Matching is exact: a change of case or a trailing space makes a different name. The empty
    // name keeps the same sentence, leaving two spaces between "Command" and "not found".
    for (std::string name : {"no_such_command", "List_Domains", "list_domains ", "", "plugin_x"})
        EXPECT_EQ(h.call(name).text(), "error: Command " + name + " not found");
    pw::Invocation inv;
    inv.name = "LIST_DOMAINS";
    // Asked directly, the dispatcher signals an unknown name by returning false and does not
    // compose an error itself.
    EXPECT_FALSE(pw::dispatch_command(h.app(), inv));
}

// Refusals are compared as whole strings, so a change in wording, quoting or number format in the
// argument reader shows up here.
TEST(Dispatcher, ArgumentRefusalsNameTheKeyBeforeTheBodyRuns) {
    CommandHarness h;
    struct Case {
        // `text` leaves out the "error: " prefix, which the loop below adds to each case.
        const char* command;
        ordered_json args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"toggle_domain", {{"id", "x"}}, "command toggle_domain missing required key enabled"},
        {"toggle_domain", {{"id", "x"}, {"enabled", nullptr}},
         "invalid args `enabled` for command `toggle_domain`: invalid type: null, expected a boolean"},
        {"toggle_domain", {{"id", "x"}, {"enabled", 1}},
         "invalid args `enabled` for command `toggle_domain`: invalid type: integer `1`, expected a boolean"},
        {"get_port_info", ordered_json::object(), "command get_port_info missing required key port"},
        {"get_port_info", {{"port", 70000}},
         "invalid args `port` for command `get_port_info`: invalid value: integer `70000`, expected u16"},
        {"get_port_info", {{"port", -1}},
         "invalid args `port` for command `get_port_info`: invalid value: integer `-1`, expected u16"},
        {"get_port_info", {{"port", "3000"}},
         "invalid args `port` for command `get_port_info`: invalid type: string \"3000\", expected u16"},
        {"get_port_info", {{"port", 3000.5}},
         "invalid args `port` for command `get_port_info`: invalid type: floating point `3000.5`, expected u16"},
        {"get_port_info", {{"port", 3000.0}},
         "invalid args `port` for command `get_port_info`: invalid type: floating point `3000.0`, expected u16"},
        {"get_port_info", {{"port", true}},
         "invalid args `port` for command `get_port_info`: invalid type: boolean `true`, expected u16"},
        {"get_port_info", {{"port", ordered_json::array()}},
         "invalid args `port` for command `get_port_info`: invalid type: sequence, expected u16"},
        {"delete_domain", {{"id", 5}},
         "invalid args `id` for command `delete_domain`: invalid type: integer `5`, expected a string"},
        {"delete_domain", {{"id", nullptr}},
         "invalid args `id` for command `delete_domain`: invalid type: null, expected a string"},
        {"update_domain", {{"id", 5}, {"request", "x"}},
         "invalid args `id` for command `update_domain`: invalid type: integer `5`, expected a string"},
        {"create_domain", ordered_json::object(), "command create_domain missing required key request"},
        {"update_domain", {{"id", "x"}}, "command update_domain missing required key request"},
        {"create_domain", {{"request", "x"}},
         "invalid args `request` for command `create_domain`: invalid type: string \"x\", expected struct "
         "CreateDomainRequest"},
        {"update_domain", {{"id", "x"}, {"request", ordered_json::array()}},
         "invalid args `request` for command `update_domain`: invalid type: sequence, expected struct "
         "UpdateDomainRequest"},
        {"create_domain", {{"request", {{"targetPort", 3000}}}},
         "invalid args `request` for command `create_domain`: missing field `name`"},
        {"create_domain", {{"request", {{"name", "a"}}}},
         "invalid args `request` for command `create_domain`: missing field `targetPort`"},
        {"create_domain", {{"request", {{"name", "a"}, {"targetPort", nullptr}}}},
         "invalid args `request` for command `create_domain`: invalid type: null, expected u16"},
        {"create_domain", {{"request", {{"name", nullptr}, {"targetPort", 1}}}},
         "invalid args `request` for command `create_domain`: invalid type: null, expected a string"},
        {"create_domain", {{"request", {{"name", "a"}, {"targetPort", 65536}}}},
         "invalid args `request` for command `create_domain`: invalid value: integer `65536`, expected u16"},
        {"create_domain", {{"request", {{"name", "a"}, {"targetPort", "3000"}}}},
         "invalid args `request` for command `create_domain`: invalid type: string \"3000\", expected u16"},
        {"create_domain", {{"request", {{"name", "a"}, {"targetPort", 1}, {"targetHttps", "yes"}}}},
         "invalid args `request` for command `create_domain`: invalid type: string \"yes\", expected a boolean"},
        {"update_domain", {{"id", "x"}, {"request", {{"targetHost", 7}}}},
         "invalid args `request` for command `update_domain`: invalid type: integer `7`, expected a string"},
        {"add_favorite_port", {{"request", ordered_json::object()}},
         "invalid args `request` for command `add_favorite_port`: missing field `port`"},
        {"add_favorite_port", {{"request", {{"port", 70000}}}},
         "invalid args `request` for command `add_favorite_port`: invalid value: integer `70000`, expected u16"},
        {"update_favorite_port", {{"name", "x"}}, "command update_favorite_port missing required key id"},
        {"set_notifications_enabled", {{"enabled", "false"}},
         "invalid args `enabled` for command `set_notifications_enabled`: invalid type: string \"false\", "
         "expected a boolean"},
        {"save_file", {{"path", "/x"}}, "command save_file missing required key content"},
        {"generate_certificate", {{"domain", {{"a", 1}}}},
         "invalid args `domain` for command `generate_certificate`: invalid type: map, expected a string"},
        {"get_webhook_requests", {{"webhookId", "w"}, {"limit", "10"}},
         "invalid args `limit` for command `get_webhook_requests`: invalid type: string \"10\", expected u32"},
        {"create_webhook", {{"autoResponseHeaders", {{"a", 1}}}},
         "invalid args `autoResponseHeaders` for command `create_webhook`: invalid type: integer `1`, expected a "
         "string"},
        {"get_port_info", {{"port", "a\"b\\c\nd\x01"}},
         "invalid args `port` for command `get_port_info`: invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\", "
         "expected u16"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.call(c.command, c.args).text(), "error: " + c.text) << c.args.dump();
    // Nothing ran: no domain was made or toggled, no flag changed.
    EXPECT_EQ(h.call("list_domains").text(), "[]");
    // One case above sent the string "false" to `set_notifications_enabled`. Had it been converted
    // to a boolean, this would now answer false.
    EXPECT_EQ(h.call("get_notifications_enabled").text(), "true");
}

TEST(Dispatcher, OptionalArgumentsMayBeAbsentOrNullAndExtraKeysAreIgnored) {
    CommandHarness h;
    // "Favorite port not found" comes from the lookup of the id, so getting it shows that a null
    // `name` passed the argument reader. The next call shows the same for an absent one.
    EXPECT_EQ(h.call("update_favorite_port", {{"id", "none"}, {"name", nullptr}}).text(),
              "error: Favorite port not found");
    EXPECT_EQ(h.call("update_favorite_port", {{"id", "none"}}).text(), "error: Favorite port not found");
    EXPECT_EQ(h.call("get_notifications_enabled", {{"state", 1}, {"extra", "x"}}).text(), "true");
    // `toggle_domain` refuses a string for `enabled`; here the same key is ignored because
    // `delete_domain` does not read it. Deleting an unknown id also answers null, not an error.
    EXPECT_EQ(h.call("delete_domain", {{"id", "nothing-here"}, {"enabled", "x"}}).text(), "null");
    // An argument object that is no object: every required key is missing.
    EXPECT_EQ(h.call("delete_domain", ordered_json::array()).text(),
              "error: command delete_domain missing required key id");
}

// Six calls are issued without waiting for one another, and their replies must arrive in the order
// of the calls.
TEST(Dispatcher, MainCommandsAnswerInCallOrder) {
    CommandHarness h;
    std::mutex mu;
    std::vector<std::string> order;
    std::promise<void> all;
    int left = 6;
    for (int i = 0; i < 6; ++i) {
        // Even calls send true and odd ones false, so the last call, number 5, sends false.
        bool flag = i % 2 == 0;
        // `i` is captured by value because the loop has moved on by the time a reply arrives; the
        // shared counters and the list are captured by reference and guarded by `mu`.
        h.call_async("set_notifications_enabled", {{"enabled", flag}}, [&, i](pw::testing::CommandReply r) {
            std::lock_guard lk(mu);
            order.push_back(std::to_string(i) + " " + r.text());
            // The promise may be set only once, so just the reply that brings `left` to zero does
            // it.
            if (--left == 0) all.set_value();
        });
    }
    // After this wait the six entries are in place, and `order` can be read without the lock
    // because no further reply will write to it.
    all.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"0 null", "1 null", "2 null", "3 null", "4 null", "5 null"}));
    // The stored flag is that of call 5, so the commands took effect in call order too, not just
    // their replies.
    EXPECT_EQ(h.call("get_notifications_enabled").text(), "false");
}
