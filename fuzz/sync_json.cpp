// The backend's answers as the sync cycle reads them: the channel list, the key bundle, and
// the user id that becomes a path segment of the key bundle request. The whole input is the
// response body and, at once, the user id.

#include "fuzz_check.hpp"
#include "sync/backend_json.hpp"
#include "sync/sync_report.hpp"

#include <fmt/format.h>
#include <limits>

using namespace tessalune;
using fuzzing::check;

namespace {

// Undoes the percent-encoding; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const auto hex = std::string(text.substr(i + 1, 2));
        if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        i += 2;
    }
    return out;
}

// What the shell does with an event payload: serialise it for the page.
void serialise(const Json& payload) {
    const auto text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    check(!Json::parse(text, nullptr, false).is_discarded(), "an event payload serialises to JSON");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzzing::as_text(data, size);

    const auto segment = sync::path_segment(input);
    check(segment.find_first_of("/?#[] \"<>\\^`{|}") == std::string::npos, "a segment holds no delimiter");
    for (const unsigned char c : segment) {
        check(c > 0x20 && c < 0x7f, "a segment is printable ASCII");
    }
    check(segment != "." && segment != "..", "a segment never climbs");
    check(percent_decode(segment) == std::string(input), "a segment decodes to the user id");

    const auto body = sync::parse_backend_json(std::string(input));
    if (!body) {
        check(body.error().starts_with("Parse error: "), "a parse failure is the step's failure text");
        return 0;
    }
    (void)sync::pre_keys_low(*body);

    const auto unread = sync::unread_channels(*body);
    std::uint64_t total = 0;
    for (const auto& channel : unread.channels) {
        check(channel.unread_count > 0, "a listed channel has unread messages");
        total = channel.unread_count > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + channel.unread_count;
    }
    check(unread.total == total, "the total is the saturating sum of the counts");
    if (unread.total == 0) {
        check(unread.channels.empty(), "no total, no channels");
        return 0;
    }
    serialise(sync::unread_count_payload(unread));
    serialise(sync::sync_event_payload("new_messages", fmt::format("{} new messages", unread.total)));
    const auto notification = sync::new_message_notification(unread);
    check(!notification.title.empty() && !notification.body.empty(),
          "the notification has a title and a body");
    return 0;
}
