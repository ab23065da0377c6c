#pragma once

#include "bridge/call.hpp"
#include "bridge/command_table.hpp"
#include "bridge/file_dialog.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalune::bridge {

// The decoded arguments of one call, read by key. An optional argument that was absent or
// null reads as nullopt; the command body applies its own default.
class Args {
public:
    using Value = std::variant<std::monostate, bool, std::uint64_t, std::string, std::int64_t,
                               std::vector<std::string>, std::vector<FileFilter>>;

    Args() = default;
    Args(const CommandSpec* spec, std::vector<Value> values) : m_spec(spec), m_values(std::move(values)) {}

    const std::string& text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::uint64_t number(std::string_view key) const;
    std::optional<bool> optional_boolean(std::string_view key) const;
    std::optional<std::uint64_t> optional_number(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    std::optional<std::int64_t> optional_integer(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    // Absent optional lists read as empty.
    std::vector<std::string> text_list(std::string_view key) const;
    std::vector<FileFilter> file_filters(std::string_view key) const;

    // Moves a text argument out, for bodies that keep it.
    std::string take_text(std::string_view key);

private:
    std::size_t index_of(std::string_view key) const;
    const Value& at(std::string_view key) const;
    const CommandSpec* m_spec = nullptr;
    std::vector<Value> m_values;
};

// Decodes the payload by the command's argument list, in order. On failure the error is the
// complete rejection text: "invalid args `{key}` for command `{name}`: {detail}".
std::expected<Args, std::string> decode_args(const CommandSpec& spec, const Payload& payload);

// "invalid args `{key}` for command `{command}`: {detail}", for checks a body makes itself
// (a text that must be one of a few words, say).
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);

// The detail for a text that is not one of the expected words:
// "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant_text(std::string_view value, std::span<const std::string_view> expected);

} // namespace tessalune::bridge
