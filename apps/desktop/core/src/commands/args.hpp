#pragma once
// Reading a command's arguments from the page's JSON object, with the refusal texts the
// interface knows:
//   "command {name} missing required key {key}"
//   "invalid args `{key}` for command `{name}`: {description}"
// where the description says what was found and what was expected, e.g.
//   "invalid type: integer `5`, expected a string", "invalid value: integer `70000`, expected u16",
//   "invalid type: null, expected a boolean", "missing field `name`".
//
// A value type T is read by JsonDecode<T>::decode, which answers the bare description on a
// fault. Text, booleans, u16, u32, u64, maps of text to text, vectors and optionals come
// with this header; a record specializes JsonDecode with a RecordReader:
//
//   template <> struct JsonDecode<CreateDomainRequest> {
//       static Result<CreateDomainRequest> decode(const ordered_json& v) {
//           CreateDomainRequest r;
//           return RecordReader(v, "CreateDomainRequest")
//               .required("name", r.name).optional("targetHost", r.target_host)
//               .finish(r);
//       }
//   };
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace pw::commands {

using StringMap = std::map<std::string, std::string>;

// What a JSON value is, in the reader's words: "integer `5`", "string \"x\"", "null", "map", ...
std::string describe_json_value(const ordered_json& v);
// "invalid type: {what v is}, expected {expected}"
Error invalid_type(const ordered_json& v, std::string_view expected);
// "invalid value: {what v is}, expected {expected}"
Error invalid_value(const ordered_json& v, std::string_view expected);

template <class T>
struct JsonDecode;  // specialized per type: static Result<T> decode(const ordered_json&)

template <>
struct JsonDecode<std::string> {
    static Result<std::string> decode(const ordered_json& v);
};
template <>
struct JsonDecode<bool> {
    static Result<bool> decode(const ordered_json& v);
};
template <>
struct JsonDecode<std::uint16_t> {
    static Result<std::uint16_t> decode(const ordered_json& v);
};
template <>
struct JsonDecode<std::uint32_t> {
    static Result<std::uint32_t> decode(const ordered_json& v);
};
template <>
struct JsonDecode<std::uint64_t> {
    static Result<std::uint64_t> decode(const ordered_json& v);
};
template <>
struct JsonDecode<StringMap> {
    static Result<StringMap> decode(const ordered_json& v);
};
// Any JSON value as it stands (a body that reads it further).
template <>
struct JsonDecode<ordered_json> {
    static Result<ordered_json> decode(const ordered_json& v) { return v; }
};
// null is none; anything else is read as T.
template <class T>
struct JsonDecode<std::optional<T>> {
    static Result<std::optional<T>> decode(const ordered_json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = JsonDecode<T>::decode(v);
        if (!r) return std::unexpected(r.error());
        return std::optional<T>(std::move(*r));
    }
};
template <class T>
struct JsonDecode<std::vector<T>> {
    static Result<std::vector<T>> decode(const ordered_json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        for (const auto& item : v) {
            auto r = JsonDecode<T>::decode(item);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A JSON object read as a named record: the value must be an object ("invalid type: ...,
// expected struct {name}" otherwise); unknown keys are ignored; the declared keys are read in
// the order the object holds them, the first fault wins; then the first missing required key
// in declaration order is "missing field `{key}`". An optional field may be absent or null.
class RecordReader {
public:
    RecordReader(const ordered_json& value, std::string_view struct_name);

    template <class T>
    RecordReader& required(std::string_view key, T& out) {
        add(key, true, [&out](const ordered_json& v) { return assign(v, out); });
        return *this;
    }
    template <class T>
    RecordReader& optional(std::string_view key, std::optional<T>& out) {
        add(key, false, [&out](const ordered_json& v) { return assign(v, out); });
        return *this;
    }
    // Reads the fields into their targets; the description of the first fault.
    Result<void> finish();
    // The same, answering the record whose fields were bound.
    template <class T>
    Result<T> finish(T& record) {
        if (auto done = finish(); !done) return std::unexpected(done.error());
        return std::move(record);
    }

private:
    template <class T>
    static Result<void> assign(const ordered_json& v, T& out) {
        auto r = JsonDecode<T>::decode(v);
        if (!r) return std::unexpected(r.error());
        out = std::move(*r);
        return {};
    }
    struct Field {
        std::string_view key;
        bool required;
        std::function<Result<void>(const ordered_json&)> read;
    };
    void add(std::string_view key, bool required, std::function<Result<void>(const ordered_json&)> read);

    const ordered_json& value_;
    std::string_view struct_name_;
    std::vector<Field> fields_;
};

// One argument of a command: its key and type, as a command declares it (see command.hpp).
template <class T>
struct Arg {
    std::string_view key;
};
template <class T>
constexpr Arg<T> arg(std::string_view key) {
    return Arg<T>{key};
}

// The argument object of one invocation of `command`.
class ArgReader {
public:
    ArgReader(std::string_view command, const ordered_json& args) : command_(command), args_(args) {}

    // The value under `key` read as T; an optional T may be absent. Errors are the full
    // refusal texts.
    template <class T>
    Result<T> get(std::string_view key) const {
        const ordered_json* v = find(key);
        if (!v) {
            if constexpr (is_optional<T>::value) return T{};
            else return std::unexpected(missing_key(key));
        }
        auto r = JsonDecode<T>::decode(*v);
        if (!r) return std::unexpected(invalid_args(key, r.error()));
        return std::move(*r);
    }

    // All arguments in the order given; the first refusal wins.
    template <class... A>
    Result<std::tuple<A...>> read(const Arg<A>&... args) const {
        std::optional<Error> err;
        auto one = [&]<class T>(const Arg<T>& a) -> T {
            if (err) return T{};
            auto v = get<T>(a.key);
            if (!v) {
                err = v.error();
                return T{};
            }
            return std::move(*v);
        };
        (void)one;
        std::tuple<A...> values{one(args)...};  // braced: left to right
        if (err) return std::unexpected(*err);
        return values;
    }

    std::string_view command() const { return command_; }

private:
    const ordered_json* find(std::string_view key) const;
    Error missing_key(std::string_view key) const;
    Error invalid_args(std::string_view key, const Error& description) const;

    std::string_view command_;
    const ordered_json& args_;
};

}  // namespace pw::commands
