/*
 * Turns tunnel messages into JSON text and back. write_message builds an object with "type" first
 * and the members of its kind after it. read_message parses with FrameSax into a flat list of
 * entries, finds the "type" entry, then gives the list to read_fields with a table of the fields
 * that kind takes. Working from a list instead of a finished object lets members come in any order
 * and repeated ones be noticed. Bad input comes back as an error text in the Result.
 */
#include "tunnel/tunnel_protocol.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <unordered_map>
#include <limits>
#include <utility>
#include <vector>

#include "support/overloaded.hpp"

namespace pw {

namespace {

// Writes an absent value as an explicit null instead of leaving the member out; as_opt_string
// turns it back into an empty optional.
template <class T>
ordered_json opt(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// A top-level member of a frame. Scalars are kept whole; an object or array only as an empty
// one of its kind, except a "headers" object, whose members are kept (scalars, or empty
// containers) in the order their names first came, a repeated name taking the last value.
struct Entry {
    std::string key;
    ordered_json value;
    std::vector<std::pair<std::string, ordered_json>> members;
};

// Reads a frame in one pass, in time and memory linear in its size. Nesting deeper than the
// JSON limit stops the reading.
class FrameSax {
public:
    using number_integer_t = ordered_json::number_integer_t;
    using number_unsigned_t = ordered_json::number_unsigned_t;
    using number_float_t = ordered_json::number_float_t;
    using string_t = ordered_json::string_t;
    using binary_t = ordered_json::binary_t;

    bool top_is_object = false;
    ordered_json top;        // the value when it is not an object (an array as an empty one)
    ordered_json top_first;  // an array's first element when it is a scalar
    std::vector<Entry> entries;  // the object's members in order, repeats kept
    std::string error;

    // The parser goes on while a callback returns true and stops at the first false.
    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(std::move(v)); }
    // Needed by the SAX interface; JSON text itself has no binary values.
    bool binary(binary_t& v) { return put(ordered_json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(ordered_json::object()); }
    bool start_array(std::size_t) { return open(ordered_json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        if (depth_ == 1) {
            // The null is a placeholder until put stores the member's value.
            entries.push_back(Entry{std::move(k), nullptr, {}});
        } else if (depth_ == 2 && collecting_) {
            // For a headers object {"a":"1","b":"2","a":"3"} member_ runs 0, 1, 0, so the list
            // ends as a=3, b=2. A fresh name is read back from it->first because k has been moved
            // from.
            auto [it, fresh] = member_index_.try_emplace(std::move(k), entries.back().members.size());
            if (fresh) entries.back().members.emplace_back(it->first, nullptr);
            member_ = it->second;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    // Called at each opening bracket, with depth_ still that of the parent. With a limit of 2,
    // [[]] would pass and [[[]]] would stop at the third bracket. Stopping this way doesn't go
    // through parse_error, so the error text is set here.
    bool open(ordered_json empty) {
        if (depth_ == kMaxJsonDepth) {
            error = fmt::format("nested deeper than {} levels", kMaxJsonDepth);
            return false;
        }
        const bool object = empty.is_object();
        if (depth_ == 0 && object) {
            top_is_object = true;
        } else {
            // Has to run before depth_ goes up, so that the empty container is stored as its
            // parent's value.
            put(std::move(empty));
            // The members of a top-level "headers" object are kept.
            if (depth_ == 1 && object && top_is_object && entries.back().key == "headers") {
                collecting_ = true;
                // The positions in the index belong to the current entry's members, so a second
                // "headers" must start with an empty index.
                member_index_.clear();
            }
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        // In {"headers":{"a":["x"]}} closing the array goes from 3 to 2 and collecting goes on;
        // closing the headers object goes from 2 to 1 and ends it.
        if (depth_ == 1) collecting_ = false;
        return true;
    }
    // Stores a value by where it stands: the whole frame at depth 0, a member's value or an
    // array's first element at depth 1, a header's value at depth 2. Anything else is dropped, so
    // large nested values take no memory here.
    bool put(ordered_json v) {
        if (depth_ == 0) {
            top = std::move(v);
        } else if (depth_ == 1) {
            if (top_is_object)
                entries.back().value = std::move(v);
            else if (!first_seen_) {
                first_seen_ = true;
                top_first = std::move(v);
            }
        } else if (depth_ == 2 && collecting_) {
            entries.back().members[member_].second = std::move(v);
        }
        return true;
    }

    int depth_ = 0;
    bool first_seen_ = false;
    bool collecting_ = false;
    std::unordered_map<std::string, std::size_t> member_index_;
    // Position in the current entry's members where the next header value goes; set by key.
    std::size_t member_ = 0;
};

// The JSON value as an "invalid type" message names it.
std::string describe(const ordered_json& v) {
    // The parser gives unsigned for integers from 0 up and signed for negative ones, so both are
    // named integer. An integer too big for 64 bits arrives as floating point.
    switch (v.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case ordered_json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case ordered_json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case ordered_json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case ordered_json::value_t::string: return fmt::format("string {}", dump_json(v));
        case ordered_json::value_t::array: return "sequence";
        case ordered_json::value_t::object: return "map";
        default: return "value";
    }
}

std::unexpected<Error> invalid_type(const ordered_json& v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// The two arrays go together by position. A new kind needs an entry in both, a branch in
// read_message and its name in the last error text there.
constexpr std::array<std::string_view, 6> kKinds = {"request", "response", "ping", "pong", "connected", "error"};
constexpr std::array<std::string_view, 6> kVariantNames = {"Request", "Response", "Ping",
                                                           "Pong",    "Connected", "Error"};

Result<std::string> as_string(const ordered_json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<std::optional<std::string>> as_opt_string(const ordered_json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = as_string(v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

Result<std::uint16_t> as_u16(const ordered_json& v) {
    // Unsigned is tested first because is_number_integer is true for unsigned values too. 200 is
    // taken, 70000 and -1 fail as invalid values, and 200.0 fails as an invalid type, since
    // nothing is rounded.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > 65535) return fail(fmt::format("invalid value: integer `{}`, expected u16", n));
        return static_cast<std::uint16_t>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0 || n > 65535) return fail(fmt::format("invalid value: integer `{}`, expected u16", n));
        return static_cast<std::uint16_t>(n);
    }
    return invalid_type(v, "u16");
}

Result<std::int64_t> as_i64(const ordered_json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // Checked before the cast: 9223372036854775808 is one above the limit and would turn
        // negative.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected i64", n));
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return invalid_type(v, "i64");
}

Result<HeaderMap> as_headers(const Entry& e) {
    // The value is only an empty object that shows the type; the contents are in members. A header
    // given as an array fails the whole map with "invalid type: sequence, expected a string".
    if (!e.value.is_object()) return invalid_type(e.value, "a map");
    HeaderMap out;
    for (auto& [k, val] : e.members) {
        if (!val.is_string()) return invalid_type(val, "a string");
        out.insert_or_assign(k, val.get<std::string>());
    }
    return out;
}

// One field of a kind: its key, whether it is required, and how to store a value.
struct Field {
    std::string_view key;
    bool required;
    std::function<Result<void>(const Entry&)> set;
};

// Wraps a converter for the field table. The target is held by reference, so it must outlive the
// table, and it is assigned only when the conversion succeeds.
template <class T, class F>
std::function<Result<void>(const Entry&)> setter(T& target, F conv) {
    return [&target, conv](const Entry& e) -> Result<void> {
        auto r = conv(e.value);
        if (!r) return std::unexpected(r.error());
        target = std::move(*r);
        return {};
    };
}

// Separate from setter, which passes on just e.value, while headers need e.members.
std::function<Result<void>(const Entry&)> headers_setter(HeaderMap& target) {
    return [&target](const Entry& e) -> Result<void> {
        auto r = as_headers(e);
        if (!r) return std::unexpected(r.error());
        target = std::move(*r);
        return {};
    };
}

// Takes the entries in the order they came, so the first bad one decides the error. Unknown names
// are ignored. Missing fields are looked for afterwards, in table order.
Result<void> read_fields(const std::vector<Entry>& entries, std::vector<Field> fields) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& e : entries) {
        if (e.key == "type") continue;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != e.key) continue;
            if (seen[i]) return fail(fmt::format("duplicate field `{}`", e.key));
            // Marked before the null test, so a null counts as given: "body":null followed by
            // "body":"x" is a duplicate.
            seen[i] = true;
            // A null leaves an optional target at its default; in a required field it goes on to
            // the converter and fails there.
            if (!fields[i].required && e.value.is_null()) break;
            if (auto r = fields[i].set(e); !r) return r;
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", fields[i].key));
    return {};
}

}  // namespace

std::string write_message(const TunnelMessage& m) {
    ordered_json o = ordered_json::object();
    // std::visit needs a handler for each alternative, so a kind added to TunnelMessage stops the
    // build here until it is handled.
    std::visit(overloaded{
                   [&](const tunnel_message::Request& r) {
                       o["type"] = "request";
                       o["requestId"] = r.request_id;
                       o["method"] = r.method;
                       o["path"] = r.path;
                       o["headers"] = headers_to_json(r.headers);
                       o["body"] = opt(r.body);
                   },
                   [&](const tunnel_message::Response& r) {
                       o["type"] = "response";
                       o["requestId"] = r.request_id;
                       o["status"] = r.status;
                       o["headers"] = headers_to_json(r.headers);
                       o["body"] = opt(r.body);
                   },
                   [&](const tunnel_message::Ping& p) {
                       o["type"] = "ping";
                       o["timestamp"] = p.timestamp;
                   },
                   [&](const tunnel_message::Pong& p) {
                       o["type"] = "pong";
                       o["timestamp"] = p.timestamp;
                   },
                   [&](const tunnel_message::Connected& c) {
                       o["type"] = "connected";
                       o["subdomain"] = c.subdomain;
                       o["publicUrl"] = c.public_url;
                   },
                   [&](const tunnel_message::Error& e) {
                       o["type"] = "error";
                       o["message"] = e.message;
                       o["code"] = opt(e.code);
                   },
               },
               m);
    return dump_json(o);
}

Result<TunnelMessage> read_message(std::string_view text) {
    FrameSax sax;
    bool ok = false;
    try {
        // The last argument makes the parser refuse any text after the frame's value.
        ok = ordered_json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!ok) return fail(sax.error.empty() ? std::string("invalid JSON") : sax.error);

    if (!sax.top_is_object) {
        // An array naming a kind first: its fields are not an object.
        if (sax.top.is_array() && sax.top_first.is_string()) {
            // ["ping"] is reported as "expected struct variant TunnelMessage::Ping", while [1] or
            // ["x"] gets the general message below.
            auto tag = sax.top_first.get<std::string>();
            for (std::size_t i = 0; i < kKinds.size(); ++i)
                if (kKinds[i] == tag)
                    return fail(fmt::format("invalid type: sequence, expected struct variant TunnelMessage::{}",
                                            kVariantNames[i]));
        }
        return invalid_type(sax.top, "internally tagged enum TunnelMessage");
    }

    // The whole list is searched, so "type" may stand last, and a second one is an error even with
    // the same value. The pointer stays good because entries doesn't change after parsing.
    const ordered_json* tag = nullptr;
    for (const auto& e : sax.entries) {
        if (e.key != "type") continue;
        if (tag) return fail("duplicate field `type`");
        if (!e.value.is_string()) return invalid_type(e.value, "variant identifier");
        tag = &e.value;
    }
    if (!tag) return fail("missing field `type`");
    const auto kind = tag->get<std::string>();
    const auto& e = sax.entries;

    if (kind == "request") {
        tunnel_message::Request r;
        // The setters in the table refer to r, so r is moved out only after read_fields has
        // returned.
        if (auto res = read_fields(e, {{"requestId", true, setter(r.request_id, as_string)},
                                       {"method", true, setter(r.method, as_string)},
                                       {"path", true, setter(r.path, as_string)},
                                       {"headers", true, headers_setter(r.headers)},
                                       {"body", false, setter(r.body, as_opt_string)}});
            !res)
            return std::unexpected(res.error());
        return TunnelMessage(std::move(r));
    }
    if (kind == "response") {
        tunnel_message::Response r;
        if (auto res = read_fields(e, {{"requestId", true, setter(r.request_id, as_string)},
                                       {"status", true, setter(r.status, as_u16)},
                                       {"headers", true, headers_setter(r.headers)},
                                       {"body", false, setter(r.body, as_opt_string)}});
            !res)
            return std::unexpected(res.error());
        return TunnelMessage(std::move(r));
    }
    if (kind == "ping" || kind == "pong") {
        // Both kinds carry just a timestamp, so they share one table and part only when the
        // message is built.
        std::int64_t ts = 0;
        if (auto res = read_fields(e, {{"timestamp", true, setter(ts, as_i64)}}); !res)
            return std::unexpected(res.error());
        if (kind == "ping") return TunnelMessage(tunnel_message::Ping{ts});
        return TunnelMessage(tunnel_message::Pong{ts});
    }
    if (kind == "connected") {
        tunnel_message::Connected c;
        if (auto res = read_fields(e, {{"subdomain", true, setter(c.subdomain, as_string)},
                                       {"publicUrl", true, setter(c.public_url, as_string)}});
            !res)
            return std::unexpected(res.error());
        return TunnelMessage(std::move(c));
    }
    if (kind == "error") {
        tunnel_message::Error er;
        if (auto res = read_fields(e, {{"message", true, setter(er.message, as_string)},
                                       {"code", false, setter(er.code, as_opt_string)}});
            !res)
            return std::unexpected(res.error());
        return TunnelMessage(std::move(er));
    }
    // Names are compared exactly, so "Ping" with a capital ends up here as well.
    return fail(fmt::format(
        "unknown variant `{}`, expected one of `request`, `response`, `ping`, `pong`, `connected`, `error`", kind));
}

}  // namespace pw
