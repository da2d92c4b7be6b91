// The traffic commands keep nothing: fixed answers, but their arguments are still read and
// type-checked before the body runs.
#include "commands/traffic.hpp"

#include <gtest/gtest.h>

#include "testing/commands_harness.hpp"

using pw::ordered_json;
using pw::testing::CommandHarness;
using pw::testing::HarnessOptions;

// Runs one table of calls through h.call and compares the text of each answer. A row with a bad
// argument expects the decoding error in place of the fixed answer, so `get_traffic` with limit -1
// must give the u32 error and not "[]".
TEST(TrafficCommands, FixedAnswersAndTypeChecks) {
    HarnessOptions o;
    // The rows are answered with no database open, so a command that started to read stored rows
    // would need a different setup here.
    o.open_database = false;
    CommandHarness h(o);
    // A decoding error names the command's argument, not the field inside it: a bad `status` is
    // reported under `filter`, and the tail carries the offending value and the expected type.
    const std::string filter_error = "error: invalid args `filter` for command `get_traffic`: ";
    const std::string mods_error = "error: invalid args `modifications` for command `replay_request`: ";
    // The number rows sit around the type limits: 4294967296 is one more than a u32 can hold, and
    // 70000 is above the u16 maximum of 65535. A null limit, offset, filter or status counts as
    // not given, and an unknown filter key such as `other` is ignored.
    struct Case {
        std::string command;
        // A braced list of string-first pairs becomes a JSON object. The header rows therefore
        // spell out ordered_json::array where a list of pairs is meant, and the row that leaves it
        // out is the one expecting "invalid type: map".
        ordered_json args;
        std::string answer;
    } cases[] = {
        {"get_traffic", ordered_json::object(), "[]"},
        {"get_traffic", {{"filter", {{"domain_id", "d"}, {"method", "GET"}, {"status", 200}, {"is_webhook", true}}},
                         {"limit", 10}, {"offset", 20}}, "[]"},
        {"get_traffic", {{"filter", nullptr}, {"limit", nullptr}, {"offset", nullptr}}, "[]"},
        {"get_traffic", {{"filter", {{"other", 1}, {"status", nullptr}}}}, "[]"},
        {"get_traffic", {{"limit", -1}}, "error: invalid args `limit` for command `get_traffic`: invalid value: integer `-1`, expected u32"},
        {"get_traffic", {{"offset", 4294967296}}, "error: invalid args `offset` for command `get_traffic`: invalid value: integer `4294967296`, expected u32"},
        {"get_traffic", {{"limit", 1.5}}, "error: invalid args `limit` for command `get_traffic`: invalid type: floating point `1.5`, expected u32"},
        {"get_traffic", {{"filter", {{"status", "200"}}}}, filter_error + "invalid type: string \"200\", expected u16"},
        {"get_traffic", {{"filter", {{"status", 70000}}}}, filter_error + "invalid value: integer `70000`, expected u16"},
        {"get_traffic", {{"filter", {{"is_webhook", "yes"}}}}, filter_error + "invalid type: string \"yes\", expected a boolean"},
        {"get_traffic", {{"filter", "all"}}, filter_error + "invalid type: string \"all\", expected struct TrafficFilter"},
        {"get_traffic_detail", {{"id", "x"}}, "error: Not found"},
        {"get_traffic_detail", ordered_json::object(), "error: command get_traffic_detail missing required key id"},
        {"get_traffic_detail", {{"id", 1}}, "error: invalid args `id` for command `get_traffic_detail`: invalid type: integer `1`, expected a string"},
        {"clear_traffic", ordered_json::object(), "0"},
        {"clear_traffic", {{"filter", {{"is_webhook", false}}}}, "0"},
        {"clear_traffic", {{"filter", {{"method", 5}}}}, "error: invalid args `filter` for command `clear_traffic`: invalid type: integer `5`, expected a string"},
        {"replay_request", {{"id", "x"}}, "error: Not implemented"},
        {"replay_request", {{"id", "x"}, {"modifications", {{"method", "PUT"}, {"url", "/u"}, {"headers", ordered_json::array({ordered_json::array({"a", "b"}), ordered_json::array({"c", "d"})})}, {"body", "e"}}}}, "error: Not implemented"},
        {"replay_request", {{"id", "x"}, {"modifications", {{"headers", ordered_json::array()}}}}, "error: Not implemented"},
        {"replay_request", {{"id", "x"}, {"modifications", {{"headers", ordered_json{{"a", "b"}}}}}}, mods_error + "invalid type: map, expected a sequence"},
        {"replay_request", {{"id", "x"}, {"modifications", {{"headers", ordered_json::array({ordered_json::array({"a"})})}}}}, mods_error + "invalid length 1, expected a tuple of size 2"},
        {"replay_request", {{"id", "x"}, {"modifications", {{"headers", ordered_json::array({ordered_json::array({"a", 1})})}}}}, mods_error + "invalid type: integer `1`, expected a string"},
        {"replay_request", {{"modifications", nullptr}}, "error: command replay_request missing required key id"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed command and args
    // tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(h.call(c.command, c.args).text(), c.answer) << c.command << " " << c.args;
}
