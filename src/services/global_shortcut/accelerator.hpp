#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessalune::services::global_shortcut {

enum Modifier : std::uint8_t {
    kControl = 1 << 0,
    kShift = 1 << 1,
    kAlt = 1 << 2,
    kSuper = 1 << 3,
};

// A parsed accelerator such as "CommandOrControl+Shift+K": modifiers and one key, the key as an
// X keysym (lower-case for letters, as the keyboard produces them without Shift).
struct Accelerator {
    std::uint8_t modifiers = 0;
    std::uint32_t keysym = 0;
    // The key's canonical name ("K", "F5", "Space").
    std::string key;

    // Modifiers are case-insensitive: Control/Ctrl, CommandOrControl/CmdOrCtrl (Control on
    // Linux), Shift, Alt/Option, Super/Meta/Command/Cmd. The last part is the key: a letter, a
    // digit, F1 to F24, a named key (Space, Tab, Enter, Escape, Backspace, Delete, Insert,
    // Home, End, PageUp, PageDown, Up, Down, Left, Right, Plus, PrintScreen, media keys) or one
    // punctuation character.
    static std::expected<Accelerator, std::string> parse(std::string_view text);

    // "Control+Shift+K": equal for every spelling of the same shortcut.
    std::string canonical() const;

    bool operator==(const Accelerator& other) const {
        return modifiers == other.modifiers && keysym == other.keysym;
    }
};

} // namespace tessalune::services::global_shortcut
