/*
 * Checks the JSON text and status names of the database records without opening a database. A
 * record converts to ordered_json, which keeps insertion order, and dump_json turns it into text
 * that is compared character for character, so a renamed, moved or dropped key fails. Status names
 * are checked in both directions, value to text and back.
 */
#include "db/domain.hpp"

#include <gtest/gtest.h>

#include "db/favorite_port.hpp"
#include "testing/db_fixtures.hpp"

using namespace pw;

TEST(DbRecords, DomainJsonHasNineKeysInOrder) {
    // One at() call sets both createdAt and updatedAt; the target host and port come from the
    // builder's defaults.
    Domain d = pw::testing::DomainBuilder("id-1", "api.localhost")
                   .https()
                   .enabled(false)
                   .status(DomainStatus::starting)
                   .at("2026-01-02T03:04:05.120+00:00");
    ordered_json j = d;
    EXPECT_EQ(dump_json(j),
              R"({"id":"id-1","name":"api.localhost","targetHost":"localhost","targetPort":3000,)"
              R"("targetHttps":true,"enabled":false,"status":"starting",)"
              R"("createdAt":"2026-01-02T03:04:05.120+00:00","updatedAt":"2026-01-02T03:04:05.120+00:00"})");
    EXPECT_EQ(dump_json(domains_to_json({})), "[]");
}

TEST(DbRecords, DomainStatusTexts) {
    const std::pair<DomainStatus, const char*> cases[] = {{DomainStatus::active, "active"},
                                                          {DomainStatus::inactive, "inactive"},
                                                          {DomainStatus::error, "error"},
                                                          {DomainStatus::starting, "starting"}};
    for (auto [s, text] : cases) {
        EXPECT_EQ(to_string(s), text);
        EXPECT_EQ(parse_domain_status(text), s);
    }
    // Matching is case-sensitive, and unknown text gives nullopt, not a default status.
    EXPECT_EQ(parse_domain_status("Active"), std::nullopt);
}

TEST(DbRecords, FavoritePortJsonAlwaysWritesNameAndStatus) {
    // Absent name and status are written as null, so both records carry the same five keys.
    FavoritePort bare{"f1", 3000, std::nullopt, "2026-01-02T03:04:05+00:00", std::nullopt};
    ordered_json a = bare;
    EXPECT_EQ(dump_json(a), R"({"id":"f1","port":3000,"name":null,"createdAt":"2026-01-02T03:04:05+00:00","status":null})");

    FavoritePort full{"f2", 8080, "web", "t", PortProcessInfo{8080, 4242, "node", "node server.js"}};
    ordered_json b = full;
    EXPECT_EQ(dump_json(b), R"({"id":"f2","port":8080,"name":"web","createdAt":"t",)"
                            R"("status":{"port":8080,"pid":4242,"processName":"node","command":"node server.js"}})");
    EXPECT_EQ(favorite_ports_to_json({bare, full}).size(), 2u);
}
