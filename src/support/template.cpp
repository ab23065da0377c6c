/*
 * Copies the template in a single scan that jumps to the next character able to begin a
 * placeholder, then tries the given values there in list order.
 */
#include "support/template.hpp"

namespace tessalune {

std::string fill_template(std::string_view text, std::initializer_list<TemplateValue> values) {
    std::string starts;
    for (const auto& value : values) {
        if (!value.placeholder.empty() && starts.find(value.placeholder.front()) == std::string::npos) {
            starts += value.placeholder.front();
        }
    }
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto next = text.find_first_of(starts, at);
        if (next == std::string_view::npos) {
            break;
        }
        out.append(text.substr(at, next - at));
        at = next;
        const TemplateValue* match = nullptr;
        // The first match wins, so "__A" listed before "__AB" hides the longer one.
        for (const auto& value : values) {
            if (!value.placeholder.empty() && text.substr(at).starts_with(value.placeholder)) {
                match = &value;
                break;
            }
        }
        if (match != nullptr) {
            out += match->value;
            at += match->placeholder.size();
        } else {
            // Only one character is passed over, so "{{{a}}" still matches "{{a}}" from its second
            // brace.
            out += text[at];
            ++at;
        }
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

} // namespace tessalune
