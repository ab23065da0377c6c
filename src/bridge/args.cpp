/*
 * Turns the payload of a bridge call into typed values, one for each argument the command's spec
 * declares, and lets the command body read them back by key. decode_args walks the spec in order
 * and hands each present value to convert, which checks it against its ArgType; the first failure
 * ends the decode with a finished rejection text. Args holds the values in the order of the spec's
 * arguments, so index_of can find a key in the spec and use the same position in the values. The
 * accessors rely on convert storing each ArgType under a fixed variant alternative.
 */
#include "bridge/args.hpp"

#include <fmt/format.h>
#include <limits>
#include <stdexcept>

namespace tessalune::bridge {

namespace {

// How a JSON value reads in a mismatch detail: its kind and, for scalars, its value.
std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Read separately from the signed case, since an unsigned value above the int64_t maximum
    // would print as a negative number.
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
        // dump() adds the quotes and escapes control characters, so a line break inside the text
        // cannot split the message.
        return fmt::format("string {}", value.dump());
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    default:
        return "a value";
    }
}

// For a value of the wrong kind. The string "8080" sent for a U16 argument gives: invalid type:
// string "8080", expected an unsigned 16-bit integer.
std::string mismatch(const Json& value, ArgType expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), arg_type_name(expected));
}

// The upper bound convert applies to unsigned arguments, 65535 for U16. U64 is the one type
// convert sends to the default case, so a new narrower type needs its own case here.
std::uint64_t max_of(ArgType type) {
    switch (type) {
    case ArgType::U16:
        return std::numeric_limits<std::uint16_t>::max();
    case ArgType::U32:
        return std::numeric_limits<std::uint32_t>::max();
    default:
        return std::numeric_limits<std::uint64_t>::max();
    }
}

// where names the list inside the argument ("[0].extensions"); empty for the argument itself.
std::expected<std::vector<std::string>, std::string> convert_texts(const Json& value,
                                                                   std::string_view where) {
    if (!value.is_array()) {
        return std::unexpected(fmt::format("invalid type: {}, expected {}{}{}", describe(value),
                                           arg_type_name(ArgType::TextList), where.empty() ? "" : " at ",
                                           where));
    }
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // One element of another kind fails the whole list. With where "[0].extensions" and the
        // number 5 at index 1, the text ends in "expected a string at [0].extensions[1]".
        if (!value[i].is_string()) {
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string at {}[{}]", describe(value[i]), where, i));
        }
        texts.push_back(value[i].get<std::string>());
    }
    return texts;
}

// Gives the complete list or an error that names the position of the first bad item. Both name and
// extensions are required, other fields are ignored, and an empty array is a valid empty list.
std::expected<std::vector<FileFilter>, std::string> convert_filters(const Json& value) {
    if (!value.is_array()) {
        return std::unexpected(mismatch(value, ArgType::FileFilters));
    }
    std::vector<FileFilter> filters;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const Json& item = value[i];
        if (!item.is_object()) {
            return std::unexpected(
                fmt::format("invalid type: {}, expected a file filter at [{}]", describe(item), i));
        }
        FileFilter filter;
        const auto name = item.find("name");
        if (name == item.end()) {
            return std::unexpected(fmt::format("missing field `name` at [{}]", i));
        }
        if (!name->is_string()) {
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string at [{}].name", describe(*name), i));
        }
        filter.name = name->get<std::string>();
        const auto extensions = item.find("extensions");
        if (extensions == item.end()) {
            return std::unexpected(fmt::format("missing field `extensions` at [{}]", i));
        }
        auto texts = convert_texts(*extensions, fmt::format("[{}].extensions", i));
        if (!texts) {
            return std::unexpected(texts.error());
        }
        filter.extensions = std::move(*texts);
        filters.push_back(std::move(filter));
    }
    return filters;
}

// Picks the variant alternative the accessors later ask for: I32 becomes int64_t, while U16, U32
// and U64 share uint64_t. Changing an alternative here means changing its accessor too. An integer
// outside the range is reported as "invalid value", a value of another kind as "invalid type".
std::expected<Args::Value, std::string> convert(const Json& value, ArgType type) {
    switch (type) {
    case ArgType::I32:
        if (value.is_number_integer()) {
            // Unsigned values are compared as unsigned: 18446744073709551615 read as int64_t would
            // become -1 and pass the range check.
            const bool fits = value.is_number_unsigned()
                                  ? value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                                  : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                        value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
            if (fits) {
                return value.get<std::int64_t>();
            }
            return std::unexpected(
                fmt::format("invalid value: {}, expected {}", describe(value), arg_type_name(type)));
        }
        return std::unexpected(mismatch(value, type));
    case ArgType::TextList: {
        auto texts = convert_texts(value, "");
        if (!texts) {
            return std::unexpected(texts.error());
        }
        return std::move(*texts);
    }
    case ArgType::FileFilters: {
        auto filters = convert_filters(value);
        if (!filters) {
            return std::unexpected(filters.error());
        }
        return std::move(*filters);
    }
    case ArgType::Text:
        if (value.is_string()) {
            return value.get<std::string>();
        }
        return std::unexpected(mismatch(value, type));
    case ArgType::Boolean:
        if (value.is_boolean()) {
            return value.get<bool>();
        }
        return std::unexpected(mismatch(value, type));
    case ArgType::U16:
    case ArgType::U32:
    case ArgType::U64:
        // is_number_integer holds for signed and unsigned storage, so a non-negative number kept
        // as signed is accepted as well. For U16, 70000 passes this test but exceeds 65535 and is
        // rejected below.
        if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
            const auto number = value.get<std::uint64_t>();
            if (number <= max_of(type)) {
                return number;
            }
            return std::unexpected(
                fmt::format("invalid value: {}, expected {}", describe(value), arg_type_name(type)));
        }
        // Negative integers are what is left here, and -1 is reported as an invalid value. A float
        // such as 1.5 goes on to the type mismatch.
        if (value.is_number_integer()) {
            return std::unexpected(
                fmt::format("invalid value: {}, expected {}", describe(value), arg_type_name(type)));
        }
        return std::unexpected(mismatch(value, type));
    }
    return std::unexpected(mismatch(value, type));
}

} // namespace

std::expected<Args, std::string> decode_args(const CommandSpec& spec, const Payload& payload) {
    std::vector<Args::Value> values;
    values.reserve(spec.args.size());
    const auto fail = [&](const ArgSpec& arg, std::string_view detail) {
        return std::unexpected(invalid_args_text(arg.key, spec.name, detail));
    };
    for (const auto& arg : spec.args) {
        // Tested inside the loop, so a command that declares no arguments succeeds even with a
        // bytes payload, and one that declares some fails on its first.
        const auto* json = std::get_if<Json>(&payload);
        if (json == nullptr) {
            return fail(
                arg,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            spec.name, arg.key));
        }
        const Json* value = nullptr;
        // A JSON payload that is not an object counts as having no keys: a required argument is
        // reported missing and an optional one reads as absent. Keys the spec does not declare are
        // never looked at.
        if (json->is_object()) {
            if (auto it = json->find(arg.key); it != json->end()) {
                value = &*it;
            }
        }
        if (value == nullptr) {
            if (arg.presence == Presence::Required) {
                return fail(arg, fmt::format("command {} missing required key {}", spec.name, arg.key));
            }
            // An absent argument still takes a slot. Without it the later values would shift
            // against spec.args and index_of would return the wrong one.
            values.emplace_back(std::monostate{});
            continue;
        }
        // Null means absent for an optional argument only. For a required one it goes on to
        // convert, which rejects it as "invalid type: null".
        if (value->is_null() && arg.presence == Presence::Optional) {
            values.emplace_back(std::monostate{});
            continue;
        }
        auto converted = convert(*value, arg.type);
        if (!converted) {
            return fail(arg, converted.error());
        }
        values.push_back(std::move(*converted));
    }
    // Args keeps the pointer, so the spec has to outlive it, as the static rows behind
    // find_command do.
    return Args(&spec, std::move(values));
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string unknown_variant_text(std::string_view value, std::span<const std::string_view> expected) {
    std::string list;
    for (const auto word : expected) {
        // An empty list marks the first word, which gets no comma. The backticks make the list
        // non-empty from then on, even if that word was empty.
        list += fmt::format("{}`{}`", list.empty() ? "" : ", ", word);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", value, list);
}

// Bounded by both lists, so the index is valid in each. A default-constructed Args has no spec and
// throws for any key.
std::size_t Args::index_of(std::string_view key) const {
    if (m_spec != nullptr) {
        for (std::size_t i = 0; i < m_spec->args.size() && i < m_values.size(); ++i) {
            if (m_spec->args[i].key == key) {
                return i;
            }
        }
    }
    // A body asking for a key its row does not declare is a programming error.
    throw std::logic_error("command body read an undeclared argument");
}

const Args::Value& Args::at(std::string_view key) const {
    return m_values[index_of(key)];
}

// Throws std::bad_variant_access for an argument that is not Text or is an absent optional one.
// The reference points into this Args, so it must not be kept beyond it.
const std::string& Args::text(std::string_view key) const {
    return std::get<std::string>(at(key));
}

// Leaves a string with unspecified content in the slot, so a key should be taken once and not read
// again afterwards.
std::string Args::take_text(std::string_view key) {
    return std::move(std::get<std::string>(m_values[index_of(key)]));
}

bool Args::boolean(std::string_view key) const {
    return std::get<bool>(at(key));
}

// Serves U16, U32 and U64 alike. The range was checked during decoding, so a U16 argument can be
// narrowed to 16 bits without loss.
std::uint64_t Args::number(std::string_view key) const {
    return std::get<std::uint64_t>(at(key));
}

// A value of another type also reads as nullopt instead of throwing, so the accessor has to match
// the type in the command's row. The same goes for the other optional readers.
std::optional<bool> Args::optional_boolean(std::string_view key) const {
    const auto& value = at(key);
    if (const auto* b = std::get_if<bool>(&value)) {
        return *b;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Args::optional_number(std::string_view key) const {
    const auto& value = at(key);
    if (const auto* n = std::get_if<std::uint64_t>(&value)) {
        return *n;
    }
    return std::nullopt;
}

} // namespace tessalune::bridge

namespace tessalune::bridge {

// For I32 arguments, already checked to fit 32 bits. They are stored apart from the unsigned
// types, so number() throws on them.
std::int64_t Args::integer(std::string_view key) const {
    return std::get<std::int64_t>(at(key));
}

std::optional<std::int64_t> Args::optional_integer(std::string_view key) const {
    const auto& value = at(key);
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
        return *n;
    }
    return std::nullopt;
}

// Returns a copy, so the argument can be read again, unlike after take_text.
std::optional<std::string> Args::optional_text(std::string_view key) const {
    const auto& value = at(key);
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    return std::nullopt;
}

// An absent list and one sent as [] look the same to the caller.
std::vector<std::string> Args::text_list(std::string_view key) const {
    const auto& value = at(key);
    if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
        return *texts;
    }
    return {};
}

std::vector<FileFilter> Args::file_filters(std::string_view key) const {
    const auto& value = at(key);
    if (const auto* filters = std::get_if<std::vector<FileFilter>>(&value)) {
        return *filters;
    }
    return {};
}

} // namespace tessalune::bridge
