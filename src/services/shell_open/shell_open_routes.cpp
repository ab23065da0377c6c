/*
 * Decides which links may be opened and hands the accepted ones to the user's default handler. The
 * route runs check_open_url first, so a refused URL gets its error reply without reaching the
 * UrlOpener. An accepted one is taken to the UI thread, where the opener must be called, and the
 * coroutine resumes with the opener's answer to form the reply. A URL is either passed on
 * unchanged or refused, never repaired.
 */
#include "services/shell_open/shell_open_routes.hpp"

#include "bridge/args.hpp"
#include "bridge/on_ui_thread.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>

namespace tessalune::services {

namespace {

using bridge::ArgSpec;
using enum bridge::ArgType;
using enum bridge::Presence;

constexpr std::array kShellOpenArgs{ArgSpec{"url", Text, Required}};

std::unexpected<std::string> refuse(std::string_view url, std::string_view why) {
    return std::unexpected(fmt::format("refused to open {}: {}", url, why));
}

// Gives -1 for anything but a hex digit, so one function serves both to test a character and to
// convert it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// A header field's name as a mail client reads it: percent-escapes undone, in lower case,
// without surrounding spaces.
std::string field_name(std::string_view text) {
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape counts only with two hex digits after it: "%41ttach" becomes "Attach", while a
        // cut-off "%4" at the end stays as it is.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            name += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            name += text[i];
        }
    }
    const auto first = name.find_first_not_of(" \t");
    const auto last = name.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : ascii_lower(name.substr(first, last - first + 1));
}

// Whether a mailto link names files to attach. Mail clients take them from "attach" and
// "attachment" fields and add them to the message the link opens, so a page could carry the
// user's files away in a message the user sends without looking inside it. Fields are split at
// "&" and at ";", which some clients also read as a separator.
bool attaches_files(std::string_view rest) {
    const auto query = rest.find('?');
    if (query == std::string_view::npos) {
        return false;
    }
    std::string_view fields = rest.substr(query + 1);
    while (!fields.empty()) {
        const auto end = fields.find_first_of("&;");
        // Split before the escapes are undone, so a "%26" inside a value does not start a new
        // field. In "?subject=x&amp;attach=/f" the names come out as "subject", "amp" and
        // "attach", and the last one matches.
        const auto field = fields.substr(0, end);
        const auto name = field_name(field.substr(0, field.find('=')));
        if (name == "attach" || name == "attachment") {
            return true;
        }
        fields = end == std::string_view::npos ? std::string_view{} : fields.substr(end + 1);
    }
    return false;
}

} // namespace

std::expected<std::string, std::string> check_open_url(std::string_view url) {
    constexpr std::string_view kMalformed = "not a well-formed URL";
    if (std::ranges::any_of(url, [](char c) {
            // Plain char may be signed, and bytes from 0x80 up would then be negative and pass for
            // control characters; as unsigned values they are let through.
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7f;
        })) {
        return refuse(url, kMalformed);
    }
    const auto scheme = url_scheme(url);
    if (scheme.empty()) {
        return refuse(url, kMalformed);
    }
    const std::string_view rest = url.substr(scheme.size() + 1);
    if (scheme == "http" || scheme == "https") {
        if (!rest.starts_with("//")) {
            return refuse(url, kMalformed);
        }
        const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
        const std::string_view host_and_port =
            authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
        if (host_and_port.empty() || host_and_port.starts_with(':')) {
            return refuse(url, kMalformed);
        }
        return std::string(url);
    }
    if (scheme == "mailto") {
        if (rest.empty()) {
            return refuse(url, kMalformed);
        }
        if (attaches_files(rest)) {
            return refuse(url, "a mail link that attaches files is not opened");
        }
        return std::string(url);
    }
    return refuse(
        url, fmt::format("the scheme \"{}\" is not opened; only http, https and mailto links are", scheme));
}

void register_shell_open_routes(ServiceRouter& router, std::shared_ptr<UrlOpener> opener) {
    router.add("plugin:shell|open", kShellOpenArgs,
               [opener](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   auto url = check_open_url(args.text("url"));
                   if (!url) {
                       co_return bridge::reply_error(url.error());
                   }
                   if (!context.app) {
                       co_return bridge::reply_error("links need the application");
                   }
                   // Good for one call only, as it moves the URL out of its own capture. It holds
                   // its own reference to the opener.
                   auto launch = [opener, url = std::move(*url)](auto answer) mutable {
                       opener->open(std::move(url), std::move(answer));
                   };
                   auto failure = co_await bridge::on_ui_thread<std::optional<std::string>>(
                       context.app, std::move(launch));
                   // The checked URL was moved into launch, so the message takes it from the
                   // arguments again.
                   if (failure) {
                       co_return bridge::reply_error(
                           fmt::format("failed to open {}: {}", args.text("url"), *failure));
                   }
                   co_return bridge::reply_null();
               });
}

} // namespace tessalune::services
