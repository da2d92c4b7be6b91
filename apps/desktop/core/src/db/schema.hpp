#pragma once
// The tables and indexes of the current layout, each created when missing.
#include "db/connection.hpp"
#include "support/error.hpp"

namespace pw::db {

// Creates what is missing of the current layout; an existing table is left as it is (the
// migrations, db/migrations.hpp, bring older ones up to date).
Result<void> apply_schema(Connection& conn);

}  // namespace pw::db
