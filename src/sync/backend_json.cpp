#include "sync/backend_json.hpp"

#include <fmt/format.h>
#include <limits>

namespace tessalune::sync {

namespace {

// The pre-key count below which the page is told to upload more.
constexpr std::uint64_t kPreKeyThreshold = 10;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

} // namespace

std::expected<Json, std::string> parse_backend_json(const std::string& body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& error) {
        return std::unexpected(fmt::format("Parse error: {}", error.what()));
    }
}

UnreadList unread_channels(const Json& channels) {
    UnreadList unread;
    if (!channels.is_array()) {
        return unread;
    }
    for (const auto& element : channels) {
        if (!element.is_object()) {
            continue;
        }
        const auto count = element.find("unread_count");
        if (count == element.end() || !count->is_number_unsigned() || count->get<std::uint64_t>() == 0) {
            continue;
        }
        const auto id = element.find("id");
        const auto name = element.find("name");
        ChannelUnread entry;
        entry.channel_id = id != element.end() && id->is_string() ? id->get<std::string>() : "unknown";
        entry.channel_name =
            name != element.end() && name->is_string() ? name->get<std::string>() : "Unknown Channel";
        entry.unread_count = count->get<std::uint64_t>();
        unread.total = saturating_add(unread.total, entry.unread_count);
        unread.channels.push_back(std::move(entry));
    }
    return unread;
}

bool pre_keys_low(const Json& bundle) {
    if (!bundle.is_object()) {
        return false;
    }
    const auto count = bundle.find("one_time_pre_key_count");
    return count != bundle.end() && count->is_number_unsigned() &&
           count->get<std::uint64_t>() < kPreKeyThreshold;
}

// Percent-encoded: the delimiters '/', '?', '#', '%', space, controls, bytes outside ASCII and
// the few other characters RFC 3986 leaves out of a segment; ids such as "alice@example.org" or
// "u.1:2" reach the backend as they are.
std::string path_segment(std::string_view text) {
    if (text == "." || text == "..") {
        return text.size() == 1 ? "%2E" : "%2E%2E";
    }
    // Unreserved characters, sub-delimiters, ':' and '@': the characters of a segment.
    constexpr std::string_view kSegmentSymbols = "-._~!$&'()*+,;=:@";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            kSegmentSymbols.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

} // namespace tessalune::sync
