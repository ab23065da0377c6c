#pragma once

#include <span>
#include <string_view>

namespace tessalune::bridge {

enum class CommandKind { Sync, Async };

// I32 is a signed 32-bit integer; TextList an array of strings; FileFilters an array of
// {name, extensions} objects (see bridge/file_dialog.hpp).
enum class ArgType { Text, Boolean, U16, U32, U64, I32, TextList, FileFilters };

enum class Presence { Required, Optional };

struct ArgSpec {
    std::string_view key;
    ArgType type;
    Presence presence;
};

// The argument list of a command or route that takes none.
inline constexpr std::span<const ArgSpec> kNoArgs{};

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    std::span<const ArgSpec> args; // in decoding order
};

// The 29 page commands, in table order.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive lookup; nullptr when the name is not a command.
const CommandSpec* find_command(std::string_view name);

std::string_view arg_type_name(ArgType type);

} // namespace tessalune::bridge
