#include "shell/offline_page.hpp"

#include "support/markup.hpp"

#include <array>
#include <fmt/format.h>

namespace tessalune::shell {

namespace {

// Replaces every "{{name}}" of the template in one pass, so a value that itself contains a
// placeholder is never expanded again.
std::string fill(std::string_view page,
                 const std::array<std::pair<std::string_view, std::string>, 5>& values) {
    std::string out;
    out.reserve(page.size() + 256);
    std::size_t at = 0;
    while (at < page.size()) {
        const auto open = page.find("{{", at);
        if (open == std::string_view::npos) {
            break;
        }
        const auto close = page.find("}}", open + 2);
        if (close == std::string_view::npos) {
            break;
        }
        out.append(page.substr(at, open - at));
        const auto name = page.substr(open + 2, close - open - 2);
        bool known = false;
        for (const auto& [key, value] : values) {
            if (key == name) {
                out += value;
                known = true;
                break;
            }
        }
        if (!known) {
            out.append(page.substr(open, close + 2 - open));
        }
        at = close + 2;
    }
    out.append(page.substr(at));
    return out;
}

} // namespace

bool is_offline_page_uri(std::string_view uri) {
    if (uri.size() <= kOfflinePageScheme.size() || uri[kOfflinePageScheme.size()] != ':') {
        return false;
    }
    for (std::size_t i = 0; i < kOfflinePageScheme.size(); ++i) {
        const auto lower = static_cast<char>(uri[i] >= 'A' && uri[i] <= 'Z' ? uri[i] - 'A' + 'a' : uri[i]);
        if (lower != kOfflinePageScheme[i]) {
            return false;
        }
    }
    return true;
}

std::chrono::seconds offline_retry_delay(unsigned attempt) {
    static constexpr std::array<int, 6> kDelays{1, 2, 4, 8, 15, 30};
    if (attempt == 0) {
        attempt = 1;
    }
    return std::chrono::seconds(attempt <= kDelays.size() ? kDelays[attempt - 1] : 60);
}

std::string render_offline_page(const OfflinePageText& text) {
    const auto hint = text.network_available
                          ? std::string()
                          : fmt::format("This computer is not connected to a network. {} connects again as "
                                        "soon as it is.",
                                        text.product);
    return fill(offline_assets::kIndexHtml, {{
                                                {"product", escape_markup(text.product)},
                                                {"address", escape_markup(text.address)},
                                                {"reason", escape_markup(text.reason)},
                                                {"hint", escape_markup(hint)},
                                                {"retry_in", std::to_string(text.retry_in.count())},
                                            }});
}

std::string render_stopped_page(std::string_view product) {
    return fill(offline_assets::kStoppedHtml, {{
                                                  {"product", escape_markup(product)},
                                                  {"address", {}},
                                                  {"reason", {}},
                                                  {"hint", {}},
                                                  {"retry_in", {}},
                                              }});
}

} // namespace tessalune::shell
