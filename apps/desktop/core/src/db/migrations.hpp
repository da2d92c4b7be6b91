#pragma once
// Bringing tables of older layouts up to the current one, after the schema has been applied:
// the tunnels lose their reference to the domains, the earliest webhooks table (with a
// "path" column) is recreated, and missing webhook columns are added in order. Each step
// logs what it did; running them on a current database changes nothing.
#include "db/connection.hpp"
#include "support/error.hpp"

namespace pw::db {

Result<void> run_migrations(Connection& conn);

}  // namespace pw::db
