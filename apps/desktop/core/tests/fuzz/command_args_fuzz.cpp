// The command argument reader: the page's argument object as JSON text, read with the argument
// list of every command that takes arguments. Each read gives the values the JSON holds, or the
// refusal of the first argument that does not read: "command {name} missing required key {key}"
// or "invalid args `{key}` for command `{name}`: {description}". Every value in the object is
// also read as each scalar type, and its description must say what it is.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/args.hpp"
#include "commands/domains.hpp"
#include "commands/favorites.hpp"
#include "commands/traffic.hpp"
#include "commands/tunnels.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace {

using namespace pw;
using namespace pw::commands;

// The abort makes libFuzzer keep the input that led here. Because the function never returns, a
// caller may use a value right after its check, as check_arg does with the result it has just
// tested.
[[noreturn]] void finding(std::string_view what, std::string_view detail) {
    // Neither view needs to end in a zero byte, so each is printed with its length, which printf
    // takes as an int.
    std::fprintf(stderr, "command_args_fuzz: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// ---- a read value against the JSON it came from ----

bool matches(const std::string& s, const ordered_json& v);
// The overloads are declared ahead of the template bodies because ordinary name lookup in a
// template sees only what is declared before it. For a bool or a standard container,
// argument-dependent lookup does not search this namespace, so a new overload for such a type
// needs its declaration here too.
bool matches(bool b, const ordered_json& v);
// is_unsigned_v is true for bool as well, so bool is excluded by name and stays with its own
// overload.
template <class U>
    requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
bool matches(U n, const ordered_json& v);
template <class T>
bool matches(const std::optional<T>& o, const ordered_json& v);
template <class T>
bool matches(const std::vector<T>& items, const ordered_json& v);
bool matches(const StringMap& m, const ordered_json& v);
bool matches(const HeaderPair& h, const ordered_json& v);
bool matches(const CreateDomainRequest& r, const ordered_json& v);
bool matches(const UpdateDomainRequest& r, const ordered_json& v);
bool matches(const CreateFavoritePortInput& r, const ordered_json& v);
bool matches(const TrafficFilter& f, const ordered_json& v);
bool matches(const RequestModifications& m, const ordered_json& v);
bool matches(const ReplayRequest& r, const ordered_json& v);

// The kind is tested first because get_ref throws when the value is not a string.
bool matches(const std::string& s, const ordered_json& v) { return v.is_string() && v.get_ref<const std::string&>() == s; }
bool matches(bool b, const ordered_json& v) { return v.is_boolean() && v.get<bool>() == b; }
template <class U>
    requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
bool matches(U n, const ordered_json& v) {
    // The comparison is made in 64 bits, so a number cut to fit is caught: 65537 read into 16 bits
    // would give 1, and 1 does not equal 65537.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() == n;
    // The sign is tested before the cast, since -1 cast to 64 unsigned bits would equal the
    // largest uint64 value. A floating-point number such as 1.0 matches no integer at all.
    if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) == n;
    return false;
}
template <class T>
bool matches(const std::optional<T>& o, const ordered_json& v) {
    // None stands only for an explicit null here. A key that is absent altogether is judged by the
    // callers, field and check_command.
    return o ? matches(*o, v) : v.is_null();
}
template <class T>
bool matches(const std::vector<T>& items, const ordered_json& v) {
    // Equal sizes keep v[i] in range below, and comparing by index also requires the order to be
    // kept.
    if (!v.is_array() || v.size() != items.size()) return false;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!matches(items[i], v[i])) return false;
    return true;
}
bool matches(const StringMap& m, const ordered_json& v) {
    // The keys of an object are distinct, so equal sizes and every JSON key found in the map
    // together rule out an extra entry on either side.
    if (!v.is_object() || v.size() != m.size()) return false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto e = m.find(it.key());
        if (e == m.end() || !matches(e->second, it.value())) return false;
    }
    return true;
}
bool matches(const HeaderPair& h, const ordered_json& v) {
    // The size test must come before the indexing, because reading past the end of a const array
    // is undefined.
    return v.is_array() && v.size() == 2 && matches(h.first, v[0]) && matches(h.second, v[1]);
}

// A record field: a required one must be there; an optional one may be absent (none).
template <class T>
bool field(const ordered_json& rec, const char* key, const T& value) {
    auto it = rec.find(key);
    if (it == rec.end()) {
        // The branch is chosen at compile time because has_value does not exist on the types of
        // required fields.
        if constexpr (is_optional<T>::value) return !value.has_value();
        else return false;
    }
    // A key that is present with null still comes through here: it matches an optional holding
    // none, and fails for a required string, number or boolean.
    return matches(value, *it);
}

bool matches(const CreateDomainRequest& r, const ordered_json& v) {
    // Lookup of a key in something that is not an object finds nothing, so without the is_object
    // test a record whose optional fields are all none could match a bare number. Keys of the
    // object that are not named here are ignored.
    return v.is_object() && field(v, "name", r.name) && field(v, "targetHost", r.target_host) &&
           field(v, "targetPort", r.target_port) && field(v, "targetHttps", r.target_https);
}
bool matches(const UpdateDomainRequest& r, const ordered_json& v) {
    return v.is_object() && field(v, "name", r.name) && field(v, "targetHost", r.target_host) &&
           field(v, "targetPort", r.target_port) && field(v, "targetHttps", r.target_https);
}
bool matches(const CreateFavoritePortInput& r, const ordered_json& v) {
    return v.is_object() && field(v, "port", r.port) && field(v, "name", r.name);
}
bool matches(const TrafficFilter& f, const ordered_json& v) {
    // These JSON keys are in snake case, unlike targetHost or tunnelId in the other records. A key
    // misspelt here would look absent and make a correct read look wrong.
    return v.is_object() && field(v, "domain_id", f.domain_id) && field(v, "method", f.method) &&
           field(v, "status", f.status) && field(v, "is_webhook", f.is_webhook);
}
bool matches(const RequestModifications& m, const ordered_json& v) {
    return v.is_object() && field(v, "method", m.method) && field(v, "url", m.url) && field(v, "headers", m.headers) &&
           field(v, "body", m.body);
}
bool matches(const ReplayRequest& r, const ordered_json& v) {
    return v.is_object() && field(v, "tunnelId", r.tunnel_id) && field(v, "method", r.method) &&
           field(v, "path", r.path) && field(v, "headers", r.headers) && field(v, "body", r.body);
}

// ---- descriptions ----

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A type or value fault's description: one of the reader's forms, in UTF-8.
void check_description(std::string_view d) {
    if (!is_valid_utf8(d)) finding("a description that is not UTF-8", d);
    // Something must follow the form, so a bare "invalid type: " is itself a finding. Only the
    // opening is compared; the wording after it is free.
    for (std::string_view form : {"invalid type: ", "invalid value: ", "missing field `", "invalid length "})
        if (starts_with(d, form) && d.size() > form.size()) return;
    finding("a description of no known form", d);
}

// The quoted form of a string read back: the escapes the describer writes, undone.
std::optional<std::string> unquote(std::string_view q) {
    // At least two characters are required so that a lone quote cannot count as both the opening
    // and the closing one. The size test also guards front and back against an empty view.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        char c = q[i];
        if (c == '"') return std::nullopt;  // a quote inside must be escaped
        if (c != '\\') {
            out += c;
            continue;
        }
        // The step moves from the backslash to the character it escapes; a backslash at the very
        // end escapes nothing and is refused.
        if (++i == q.size()) return std::nullopt;
        switch (q[i]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case 'u': {
                auto close = q.find('}', i);
                // The bound is tested before q[i + 1] is read. Once that character is known to be
                // the opening brace, close is at least i + 2, so the length computed next cannot
                // wrap.
                if (i + 1 >= q.size() || q[i + 1] != '{' || close == std::string_view::npos) return std::nullopt;
                auto hex = q.substr(i + 2, close - i - 2);
                unsigned code = 0;
                auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), code, 16);
                // from_chars stops quietly at the first character that is no digit, so the end is
                // compared to refuse a form like 1g. Two digits at most keep the code within one
                // byte.
                if (hex.empty() || hex.size() > 2 || ec != std::errc{} || end != hex.data() + hex.size())
                    return std::nullopt;
                // The code is added as a single raw byte and is not encoded as UTF-8, so 1b
                // becomes the byte 0x1b.
                out += static_cast<char>(code);
                // The loop's own increment then steps past the closing brace.
                i = close;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// What describe_json_value says of `v` names its kind and, for a scalar, reads back as it.
void check_describe(const ordered_json& v) {
    const std::string d = describe_json_value(v);
    // Cuts the value out from between the backticks: "integer `42`" has 12 characters and the
    // prefix 9, so 12 - 9 - 1 = 2 characters remain, "42". If the description is the prefix alone,
    // the result is empty and the comparison at the call fails.
    auto inner = [&](std::string_view prefix) -> std::string {
        if (!starts_with(d, prefix) || d.back() != '`') finding("a description of the wrong kind", d);
        return d.substr(prefix.size(), d.size() - prefix.size() - 1);
    };
    switch (v.type()) {
        case ordered_json::value_t::null:
            if (d != "null") finding("null described as", d);
            break;
        case ordered_json::value_t::boolean:
            if (d != (v.get<bool>() ? "boolean `true`" : "boolean `false`")) finding("a boolean described as", d);
            break;
        case ordered_json::value_t::number_integer:
            if (inner("integer `") != std::to_string(v.get<std::int64_t>())) finding("an integer described as", d);
            break;
        case ordered_json::value_t::number_unsigned:
            if (inner("integer `") != std::to_string(v.get<std::uint64_t>())) finding("an integer described as", d);
            break;
        case ordered_json::value_t::number_float: {
            const double x = v.get<double>();
            const std::string t = inner("floating point `");
            // Infinities and NaN are taken first because their names have no decimal point, and
            // NaN would not compare equal even to itself.
            if (std::isinf(x)) {
                if (t != (x > 0 ? "inf" : "-inf")) finding("an infinite number described as", d);
            } else if (std::isnan(x)) {
                if (t != "NaN") finding("NaN described as", d);
            } else {
                // A whole number must still show its point, so "1.0" passes while "1" and "1e5" do
                // not.
                if (t.find('.') == std::string::npos || t.find_first_of("eE") != std::string::npos)
                    finding("a number not in decimal form", d);
                // The comparison is exact, so the text needs enough digits to give back the same
                // double. Zero and negative zero compare equal, so the sign of a zero is not
                // checked.
                if (std::strtod(t.c_str(), nullptr) != x) finding("a number that does not read back", d);
            }
            break;
        }
        case ordered_json::value_t::string: {
            if (!starts_with(d, "string ")) finding("a string described as", d);
            // "string " is 7 characters long, so the rest starts at the opening quote.
            auto back = unquote(std::string_view(d).substr(7));
            // The expected text is the string after lossy_utf8, not its raw bytes, because the
            // description itself has to be valid UTF-8.
            if (!back || *back != lossy_utf8(v.get_ref<const std::string&>()))
                finding("a string whose quoted form does not read back", d);
            break;
        }
        case ordered_json::value_t::array:
            if (d != "sequence") finding("an array described as", d);
            break;
        case ordered_json::value_t::object:
            if (d != "map") finding("an object described as", d);
            break;
        default: break;
    }
    if (!is_valid_utf8(d)) finding("a description that is not UTF-8", d);
}

// One value read as T directly: the value itself, or a description of the fault.
template <class T>
void check_decode(const ordered_json& v) {
    // Either outcome is accepted as long as it is consistent: a value must equal its JSON, and a
    // refusal is held only to the form of its message.
    auto r = JsonDecode<T>::decode(v);
    if (r) {
        if (!matches(*r, v)) finding("a value that differs from its JSON", dump_json(v));
    } else {
        check_description(r.error().message);
    }
}

// Every value of the object (the first few thousand), as each scalar type and described.
void check_values(const ordered_json& root) {
    // A list of pointers takes the place of recursion, so deeply nested input cannot exhaust the
    // call stack. The pointers stay valid because the tree is const and outlives the walk; the cap
    // of 4000 bounds the time spent on one input.
    std::vector<const ordered_json*> todo{&root};
    for (int n = 0; !todo.empty() && n < 4000; ++n) {
        const ordered_json* v = todo.back();
        todo.pop_back();
        check_describe(*v);
        check_decode<std::string>(*v);
        check_decode<bool>(*v);
        check_decode<std::uint16_t>(*v);
        check_decode<std::uint32_t>(*v);
        check_decode<std::uint64_t>(*v);
        check_decode<StringMap>(*v);
        check_decode<std::optional<std::string>>(*v);
        check_decode<std::vector<HeaderPair>>(*v);
        // Iterating an object gives its values without the keys, so one loop serves arrays and
        // objects alike.
        if (v->is_structured())
            for (const auto& child : *v) todo.push_back(&child);
    }
}

// ---- a command's arguments ----

// One argument read on its own: absent is none for an optional, the "missing required key"
// refusal otherwise; present is the value or "invalid args" with the type's description.
template <class T>
std::optional<std::string> check_arg(const ArgReader& reader, const ordered_json& args, std::string_view key) {
    const std::string name(reader.command());
    auto r = reader.get<T>(key);
    const ordered_json* v = nullptr;
    // When the arguments are not an object, such as an array or a number, v stays null and every
    // key counts as absent.
    if (args.is_object())
        if (auto it = args.find(key); it != args.end()) v = &*it;
    if (!v) {
        if constexpr (is_optional<T>::value) {
            if (!r || r->has_value()) finding("an absent optional argument that is not none", key);
            return std::nullopt;
        } else {
            const std::string want = "command " + name + " missing required key " + std::string(key);
            // The message is read only once r is known to hold an error. For toggle_domain without
            // its flag, the text must be "command toggle_domain missing required key enabled".
            if (r || r.error().message != want) finding("an absent argument not refused as missing", key);
            return want;
        }
    }
    if (r) {
        if (!matches(*r, *v)) finding("an argument that differs from its JSON", dump_json(*v));
        return std::nullopt;
    }
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + name + "`: ";
    const std::string& text = r.error().message;
    if (!starts_with(text, prefix)) finding("a refusal that names another argument", text);
    check_description(std::string_view(text).substr(prefix.size()));
    // The value is decoded again without the reader, to show that the reader puts its prefix
    // before the type's own message and changes nothing in it.
    auto alone = JsonDecode<T>::decode(*v);
    if (alone || alone.error().message != text.substr(prefix.size()))
        finding("a refusal that differs from the type's own", text);
    return text;
}

// All arguments at once: their values, or the refusal of the first one that does not read.
template <class... A>
void check_command(std::string_view name, const ordered_json& args, const Arg<A>&... a) {
    const ArgReader reader(name, args);
    std::optional<std::string> first;
    // The fold below calls this from left to right, so the refusal kept is that of the leftmost
    // failing argument. Later arguments are still checked after a refusal; their refusals are just
    // not kept.
    auto one = [&]<class T>(const Arg<T>& x) {
        auto refusal = check_arg<T>(reader, args, x.key);
        if (!first) first = std::move(refusal);
    };
    (one(a), ...);
    auto all = reader.read(a...);
    if (!all) {
        if (all.error().message.empty()) finding("an empty refusal", name);
        // An empty first means that each argument read well on its own, so a refusal of the whole
        // list is as wrong as one that names a later argument.
        if (!first || *first != all.error().message) finding("a refusal that is not the first argument's", all.error().message);
        return;
    }
    if (first) finding("read although an argument is refused", *first);
    // The tuple's values and the arguments are expanded in step, so each value is compared under
    // the key at its own position.
    std::apply(
        [&](const auto&... values) {
            auto same = [&](const auto& value, std::string_view key) {
                // An absent key is compared as null, which an optional holding none matches. A
                // required argument cannot be absent at this point, since its refusal would have
                // been caught above.
                auto it = args.is_object() ? args.find(key) : args.end();
                if (!matches(value, it != args.end() ? *it : ordered_json(nullptr)))
                    finding("a read argument that differs from its JSON", key);
            };
            (same(values, a.key), ...);
        },
        *all);
}

// The command name only enters the messages, but the order of the arguments matters: with both
// missing from update_domain, the refusal must name id and not request.
void check_commands(const ordered_json& args) {
    using S = std::string;
    using OS = std::optional<std::string>;
    using U16 = std::uint16_t;
    using OU16 = std::optional<std::uint16_t>;
    using OU32 = std::optional<std::uint32_t>;
    using OMap = std::optional<StringMap>;
    // Commands with the same argument list share a loop, yet each is run separately because its
    // own name must appear in the refusal.
    for (const char* c : {"generate_certificate", "get_or_create_certificate", "delete_certificate"})
        check_command(c, args, arg<S>("domain"));
    check_command("create_domain", args, arg<CreateDomainRequest>("request"));
    check_command("update_domain", args, arg<S>("id"), arg<UpdateDomainRequest>("request"));
    check_command("toggle_domain", args, arg<S>("id"), arg<bool>("enabled"));
    check_command("add_favorite_port", args, arg<CreateFavoritePortInput>("request"));
    check_command("update_favorite_port", args, arg<S>("id"), arg<OS>("name"));
    check_command("reveal_in_finder", args, arg<S>("path"));
    check_command("save_file", args, arg<S>("path"), arg<S>("content"));
    // A port of 65536 has to be refused: cut to 16 bits it would read as 0, which matches would
    // report as differing from the JSON.
    for (const char* c : {"get_port_info", "kill_process_on_port"}) check_command(c, args, arg<U16>("port"));
    check_command("set_notifications_enabled", args, arg<bool>("enabled"));
    // The filter is an optional record, so null or no key gives none, while an object with a bad
    // field is refused as a whole and not read as none.
    check_command("get_traffic", args, arg<std::optional<TrafficFilter>>("filter"), arg<OU32>("limit"),
                  arg<OU32>("offset"));
    check_command("clear_traffic", args, arg<std::optional<TrafficFilter>>("filter"));
    check_command("replay_request", args, arg<S>("id"), arg<std::optional<RequestModifications>>("modifications"));
    for (const char* c : {"create_tunnel", "get_tunnels_for_domain"}) check_command(c, args, arg<S>("domainId"));
    for (const char* c : {"connect_tunnel", "disconnect_tunnel", "delete_tunnel", "get_tunnel"})
        check_command(c, args, arg<S>("tunnelId"));
    check_command("replay_tunnel_request", args, arg<ReplayRequest>("request"));
    for (const char* c : {"delete_domain", "remove_favorite_port", "get_traffic_detail", "get_webhook", "delete_webhook",
                          "connect_webhook", "disconnect_webhook", "get_webhook_request_detail"})
        check_command(c, args, arg<S>("id"));
    check_command("create_webhook", args, arg<OS>("name"), arg<OU16>("autoResponseStatus"),
                  arg<OMap>("autoResponseHeaders"), arg<OS>("autoResponseBody"));
    check_command("update_webhook", args, arg<S>("id"), arg<OS>("name"), arg<OU16>("autoResponseStatus"),
                  arg<OMap>("autoResponseHeaders"), arg<OS>("autoResponseBody"));
    check_command("get_webhook_requests", args, arg<S>("webhookId"), arg<OU32>("limit"));
    check_command("clear_webhook_requests", args, arg<S>("webhookId"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_json(text);
    if (!parsed) {
        // Text that does not parse is a normal end for an input, provided that the error says
        // something.
        if (parsed.error().message.empty()) finding("a parse failure without a reason", text);
        return 0;
    }
    // As the window takes a message's arguments: null stands for none given.
    const ordered_json args = parsed->is_null() ? ordered_json::object() : std::move(*parsed);
    // Arguments that are neither an object nor null pass through unchanged: for [1], each required
    // argument must be refused as missing, and check_values then reads the array and its element.
    check_commands(args);
    check_values(args);
    return 0;
}
