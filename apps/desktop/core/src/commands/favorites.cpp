/*
 * Keeps a list of favourite ports in the database and answers it joined with live process data.
 * Each command does its storage work through db::call with a FavoritePortRepository function and
 * puts a prefix on an error to tell which step failed. The commands that return favourites then
 * fill `status` from get_port_info_impl, so it describes the moment of the call. A port without a
 * listener, or a failed lookup, gives an empty status and not an error.
 */
#include "commands/favorites.hpp"

#include "commands/groups.hpp"
#include "commands/ports.hpp"
#include "db/database_worker.hpp"
#include "db/repositories.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/log_targets.hpp"
#include "support/time.hpp"

namespace pw::commands {
namespace {

spdlog::logger& log() { return logger(log_targets::kCommandsPorts); }

Result<std::vector<FavoritePort>> list_favorite_ports(CommandContext& ctx) {
    auto all = db::call([&] { return db::FavoritePortRepository::get_all(); });
    if (!all) return fail("Failed to get favorite ports: ", all.error());
    // Each row costs an lsof run, plus a ps run when a listener is found, one after another, so
    // the answer takes longer as the list grows.
    for (auto& f : *all) f.status = get_port_info_impl(ctx, f.port);
    return all;
}

Result<FavoritePort> add_favorite_port(CommandContext& ctx, CreateFavoritePortInput request) {
    if (request.port == 0) return fail("Invalid port number");
    auto exists = db::call([&] { return db::FavoritePortRepository::exists_by_port(request.port); });
    if (!exists) return fail("Database error: ", exists.error());
    if (*exists) return fail("Port " + std::to_string(request.port) + " is already in favorites");
    // The values are positional and must follow the field order of FavoritePort. The port is read
    // from `request` although its name has been moved out, which is fine because the move touches
    // only the name.
    FavoritePort f{new_uuid_v4(), request.port, std::move(request.name), now_rfc3339(),
                   get_port_info_impl(ctx, request.port)};
    if (auto saved = db::call([&] { return db::FavoritePortRepository::create(f); }); !saved)
        return fail("Failed to save favorite port: ", saved.error());
    log().info("Added port {} to favorites", f.port);
    return f;
}

Result<FavoritePort> update_favorite_port(CommandContext& ctx, std::string id, std::optional<std::string> name) {
    if (auto updated = db::call([&] { return db::FavoritePortRepository::update(id, name); }); !updated)
        return fail("Failed to update favorite port: ", updated.error());
    // The row is read back because the caller sent only an id and a name, while the answer also
    // needs the port for the status lookup.
    auto found = db::call([&] { return db::FavoritePortRepository::get_by_id(id); });
    if (!found) return fail("Database error: ", found.error());
    // Two levels are checked: the outer Result is a database failure, the inner optional is an id
    // that has no row.
    if (!*found) return fail("Favorite port not found");
    FavoritePort f = std::move(**found);
    f.status = get_port_info_impl(ctx, f.port);
    log().info("Updated favorite port: {}", id);
    return f;
}

Result<void> remove_favorite_port(CommandContext&, std::string id) {
    if (auto removed = db::call([&] { return db::FavoritePortRepository::remove(id); }); !removed)
        return fail("Failed to remove favorite port: ", removed.error());
    log().info("Removed favorite port: {}", id);
    return {};
}

}  // namespace

Result<CreateFavoritePortInput> JsonDecode<CreateFavoritePortInput>::decode(const ordered_json& v) {
    CreateFavoritePortInput r;
    return RecordReader(v, "CreateFavoritePortInput")
        .required("port", r.port).optional("name", r.name)
        .finish(r);
}

std::vector<Command> favorite_commands() {
    return {
        main_command("list_favorite_ports", list_favorite_ports),
        main_command("add_favorite_port", add_favorite_port, arg<CreateFavoritePortInput>("request")),
        main_command("update_favorite_port", update_favorite_port, arg<std::string>("id"),
                     arg<std::optional<std::string>>("name")),
        main_command("remove_favorite_port", remove_favorite_port, arg<std::string>("id")),
    };
}

}  // namespace pw::commands
