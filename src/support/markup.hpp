#pragma once

#include <string>
#include <string_view>

namespace tessalune {

// Text made safe for markup: '&', '<', '>', '"' and '\'' become entities, so the text shows as
// it is inside element content and inside a quoted attribute value alike. Every other byte is
// kept.
std::string escape_markup(std::string_view text);

} // namespace tessalune
