#include "shell/offline_page.hpp"

#include "assets/assets.hpp"
#include "support/markup.hpp"
#include "support/template.hpp"
#include "support/url.hpp"

#include <array>
#include <fmt/format.h>

namespace tessalune::shell {

namespace {

// One of the shell's pages: the shared frame around the page's own main element, whose
// placeholders are then filled in.
std::string page(std::string_view main) {
    return fill_template(assets::file("offline/page.html"), {{"{{main}}", std::string(assets::file(main))}});
}

} // namespace

bool is_offline_page_uri(std::string_view uri) {
    return url_scheme(uri) == kOfflinePageScheme;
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
    return fill_template(page("offline/offline.html"),
                         {
                             {"{{product}}", escape_markup(text.product)},
                             {"{{address}}", escape_markup(text.address)},
                             {"{{reason}}", escape_markup(text.reason)},
                             {"{{hint}}", escape_markup(hint)},
                             {"{{retry_in}}", std::to_string(text.retry_in.count())},
                         });
}

std::string render_stopped_page(std::string_view product) {
    return fill_template(page("offline/stopped.html"), {{"{{product}}", escape_markup(product)}});
}

} // namespace tessalune::shell
