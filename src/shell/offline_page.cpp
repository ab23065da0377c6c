#include "shell/offline_page.hpp"

#include "assets/assets.hpp"
#include "support/i18n.hpp"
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
    // TRANSLATORS: the language tag of this translation (as "de" or "fr"), for the shell's own pages.
    return fill_template(assets::file("offline/page.html"), {{"{{main}}", std::string(assets::file(main))},
                                                             {"{{lang}}", escape_markup(i18n::tr("en"))}});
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
    using i18n::tr_format;
    const auto hint =
        text.network_available
            ? std::string()
            : tr_format("This computer is not connected to a network. {} connects again as soon as it is.",
                        {text.product});
    const auto seconds = std::to_string(text.retry_in.count());
    // The page's script counts down with the same text, "{}" standing for the seconds left.
    const char* countdown = i18n::tr("Trying again in {} s.");
    return fill_template(
        page("offline/offline.html"),
        {
            {"{{title}}", escape_markup(tr_format("{} can't connect", {text.product}))},
            {"{{what}}", escape_markup(tr_format("{} could not be loaded.", {text.address}))},
            {"{{reason}}", escape_markup(text.reason)},
            {"{{hint}}", escape_markup(hint)},
            {"{{retry}}", escape_markup(i18n::tr("Retry"))},
            {"{{countdown}}", escape_markup(i18n::fill_marks(countdown, {seconds}))},
            {"{{countdown_text}}", escape_markup(countdown)},
            {"{{trying_text}}", escape_markup(i18n::tr("Trying again…"))},
            {"{{retry_in}}", seconds},
        });
}

std::string render_stopped_page(std::string_view product) {
    return fill_template(
        page("offline/stopped.html"),
        {
            {"{{title}}", escape_markup(i18n::tr_format("{}'s page stopped unexpectedly", {product}))},
            {"{{what}}", escape_markup(i18n::tr("The page ended several times in a short while, so it is not "
                                                "loaded again by itself."))},
            {"{{reload}}", escape_markup(i18n::tr("Reload"))},
        });
}

} // namespace tessalune::shell
