/*
 * Turns the text of a keyboard shortcut into modifier bits plus one X keysym, and back into one
 * fixed spelling. Accelerator::parse cuts the text at the plus signs, looks the leading parts up
 * as modifiers and hands the last part to key_of, which yields both the keysym and the key's
 * canonical name. stands_alone then decides whether a key without Control, Alt or Super is
 * acceptable. canonical() rebuilds the text from the bits and that name, so differing spellings
 * meet in the same string, which GlobalShortcuts uses as its registry key. The tables are constant
 * and nothing is kept between calls.
 */
#include "services/global_shortcut/accelerator.hpp"

#include "support/text.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>
#include <optional>
#include <utility>
#include <vector>

namespace tessalune::services::global_shortcut {

namespace {

// Row order matters in the table of these: key_of and stands_alone take the first row with a given
// keysym, so an alias such as "Esc" must stay below "Escape".
struct NamedKey {
    std::string_view name;
    std::uint32_t keysym;
};

// Named keys with their canonical spelling first; later rows are accepted aliases.
constexpr std::array kNamedKeys = {
    NamedKey{"Space", XK_space},
    NamedKey{"Tab", XK_Tab},
    NamedKey{"Enter", XK_Return},
    NamedKey{"Return", XK_Return},
    NamedKey{"Escape", XK_Escape},
    NamedKey{"Esc", XK_Escape},
    NamedKey{"Backspace", XK_BackSpace},
    NamedKey{"Delete", XK_Delete},
    NamedKey{"Insert", XK_Insert},
    NamedKey{"Home", XK_Home},
    NamedKey{"End", XK_End},
    NamedKey{"PageUp", XK_Page_Up},
    NamedKey{"PageDown", XK_Page_Down},
    NamedKey{"Up", XK_Up},
    NamedKey{"Down", XK_Down},
    NamedKey{"Left", XK_Left},
    NamedKey{"Right", XK_Right},
    NamedKey{"Plus", XK_plus},
    NamedKey{"PrintScreen", XK_Print},
    NamedKey{"VolumeUp", XF86XK_AudioRaiseVolume},
    NamedKey{"VolumeDown", XF86XK_AudioLowerVolume},
    NamedKey{"VolumeMute", XF86XK_AudioMute},
    NamedKey{"MediaPlayPause", XF86XK_AudioPlay},
    NamedKey{"MediaStop", XF86XK_AudioStop},
    NamedKey{"MediaNextTrack", XF86XK_AudioNext},
    NamedKey{"MediaPreviousTrack", XF86XK_AudioPrev},
};

struct Punctuation {
    char character;
    std::uint32_t keysym;
};

// Matched by exact character. The plus row shares XK_plus with the named key "Plus", so
// "Control++" and "Control+Plus" give the same shortcut.
constexpr std::array kPunctuation = {
    Punctuation{'-', XK_minus},        Punctuation{'=', XK_equal},     Punctuation{'[', XK_bracketleft},
    Punctuation{']', XK_bracketright}, Punctuation{';', XK_semicolon}, Punctuation{'\'', XK_apostrophe},
    Punctuation{',', XK_comma},        Punctuation{'.', XK_period},    Punctuation{'/', XK_slash},
    Punctuation{'\\', XK_backslash},   Punctuation{'`', XK_grave},     Punctuation{'+', XK_plus},
};

struct ModifierName {
    std::string_view name;
    Modifier modifier;
};

// Spelled in lower case because parse lowers a part before comparing; a row with a capital would
// never match. "commandorcontrol" gives Control here, while plain "command" gives Super.
constexpr std::array kModifierNames = {
    ModifierName{"commandorcontrol", kControl},
    ModifierName{"cmdorctrl", kControl},
    ModifierName{"control", kControl},
    ModifierName{"ctrl", kControl},
    ModifierName{"shift", kShift},
    ModifierName{"alt", kAlt},
    ModifierName{"option", kAlt},
    ModifierName{"super", kSuper},
    ModifierName{"meta", kSuper},
    ModifierName{"command", kSuper},
    ModifierName{"cmd", kSuper},
};

// The name must not be empty, since name[0] is read without a check. An unknown key gives nullopt.
std::optional<std::pair<std::uint32_t, std::string>> key_of(std::string_view name) {
    if (name.size() == 1) {
        const auto c = static_cast<unsigned char>(name[0]);
        // Both cases of a letter give the lower-case keysym and an upper-case name: "K" and "k"
        // are at offset 10 from XK_a, so the result is XK_k and "K".
        if (std::isalpha(c)) {
            return std::pair{static_cast<std::uint32_t>(XK_a + (std::tolower(c) - 'a')),
                             std::string(1, static_cast<char>(std::toupper(c)))};
        }
        if (std::isdigit(c)) {
            return std::pair{static_cast<std::uint32_t>(XK_0 + (c - '0')), std::string(name)};
        }
        for (const auto& p : kPunctuation) {
            if (p.character == name[0]) {
                return std::pair{p.keysym, p.keysym == XK_plus ? std::string("Plus") : std::string(name)};
            }
        }
        return std::nullopt;
    }
    // At most two digits pass this test, so stoi can neither throw nor overflow. "F5" becomes
    // XK_F1 + 4 and "F25" is refused below, while "F05" falls through to the table and finds
    // nothing.
    if ((name[0] == 'F' || name[0] == 'f') && name.size() <= 3 &&
        std::all_of(name.begin() + 1, name.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
        name[1] != '0') {
        const int number = std::stoi(std::string(name.substr(1)));
        if (number >= 1 && number <= 24) {
            return std::pair{static_cast<std::uint32_t>(XK_F1 + number - 1), fmt::format("F{}", number)};
        }
        return std::nullopt;
    }
    for (const auto& key : kNamedKeys) {
        if (equal_ignoring_ascii_case(key.name, name)) {
            // The canonical name is the first row with this keysym.
            const auto canonical = std::ranges::find(kNamedKeys, key.keysym, &NamedKey::keysym);
            // For "return" the matching row holds XK_Return, whose first row is "Enter", so
            // "Enter" is the name given back.
            return std::pair{key.keysym, std::string(canonical->name)};
        }
    }
    return std::nullopt;
}

// Keys that no program reads as typing, so they may be global shortcuts by themselves:
// F1 to F24 and the media keys.
bool stands_alone(std::uint32_t keysym) {
    if (keysym >= XK_F1 && keysym <= XK_F24) {
        return true;
    }
    // Letters and digits have no row here, so they need a modifier. "Space" has a row, but its
    // name carries neither prefix. A new row named "Volume" or "Media" something would be accepted
    // without a modifier.
    const auto named = std::ranges::find(kNamedKeys, keysym, &NamedKey::keysym);
    return named != kNamedKeys.end() &&
           (named->name.starts_with("Volume") || named->name.starts_with("Media"));
}

} // namespace

std::expected<Accelerator, std::string> Accelerator::parse(std::string_view text) {
    const auto invalid = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid accelerator \"{}\": {}", text, why));
    };
    if (text.empty()) {
        return invalid("it is empty");
    }
    // "Control++" names the plus key itself.
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
        // "Control++" is cut into "Control" and a rest of "+", and a lone plus is the key, not a
        // separator. "Control+++" leaves "++", which yields an empty part before the "+" and is
        // refused in the loop below.
        auto at = rest.find('+');
        if (at == 0 && rest.size() == 1) {
            parts.push_back(rest);
            break;
        }
        parts.push_back(rest.substr(0, at));
        if (at == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(at + 1);
        if (rest.empty()) {
            return invalid("it ends with \"+\" and names no key");
        }
    }
    Accelerator accelerator;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto name = ascii_lower(parts[i]);
        const auto found = std::ranges::find(kModifierNames, std::string_view(name), &ModifierName::name);
        // Tested before the lookup result, so "Control++K" is reported as having an empty part
        // instead of an unknown modifier with no name.
        if (parts[i].empty()) {
            return invalid("it has an empty part");
        }
        if (found == kModifierNames.end()) {
            return invalid(fmt::format("\"{}\" is not a modifier", parts[i]));
        }
        // Compares bits, not spellings: "Ctrl+Control+K" is refused because both names map to
        // kControl.
        if ((accelerator.modifiers & found->modifier) != 0) {
            return invalid(fmt::format("\"{}\" repeats a modifier", parts[i]));
        }
        accelerator.modifiers |= found->modifier;
    }
    const auto key_name = parts.back();
    if (key_name.empty()) {
        return invalid("it has an empty part");
    }
    // "Control+Shift" leaves "Shift" as its last part. Catching it here tells the caller that the
    // key is absent, where key_of would only lead to "is not a key".
    if (std::ranges::find(kModifierNames, std::string_view(ascii_lower(key_name)), &ModifierName::name) !=
        kModifierNames.end()) {
        return invalid("it has only modifiers and no key");
    }
    const auto key = key_of(key_name);
    if (!key) {
        return invalid(fmt::format("\"{}\" is not a key", key_name));
    }
    accelerator.keysym = key->first;
    accelerator.key = key->second;
    // A grab of a plain key (or one with Shift only) would take that key from every other
    // program, and on X11 hand what the user types elsewhere to the page.
    if ((accelerator.modifiers & (kControl | kAlt | kSuper)) == 0 && !stands_alone(accelerator.keysym)) {
        return invalid("a global shortcut needs Control, Alt or Super");
    }
    return accelerator;
}

// The fixed order of the bits makes the order of writing irrelevant: "shift+ctrl+k" gives
// "Control+Shift+K". Without modifiers the result is the bare key name, such as "F5".
std::string Accelerator::canonical() const {
    std::string text;
    for (const auto& [bit, name] : {std::pair{kControl, "Control"}, std::pair{kShift, "Shift"},
                                    std::pair{kAlt, "Alt"}, std::pair{kSuper, "Super"}}) {
        if ((modifiers & bit) != 0) {
            text += name;
            text += '+';
        }
    }
    return text + key;
}

} // namespace tessalune::services::global_shortcut
