/*
 * Reads the update server's JSON answer into an UpdateInfo and prepares the request that leads to
 * it. The name from current_target() is used twice: expand_endpoint() can put it into the request
 * URL, and parse_update_answer() looks up the build under it. That parse ends in an error, in an
 * empty optional when the offer is not newer, or in a filled UpdateInfo. The URL and signature are
 * read only for a newer version, and the signature is passed on as text for the updater to parse.
 */
#include "services/updater/update_manifest.hpp"

#include "support/url.hpp"

#include <fmt/format.h>

namespace tessalune::services::updater {

namespace {

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: it would match at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A member that must be a string when present; "" when absent or null.
std::expected<std::string, std::string> optional_text(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return std::string();
    }
    if (!it->is_string()) {
        return std::unexpected(fmt::format("\"{}\" is not a string", name));
    }
    return it->get<std::string>();
}

// Absent, null and "" all count as missing here, while a value of the wrong type keeps the error
// from optional_text(). The last argument opens the message, so it has to read as its subject.
std::expected<std::string, std::string> required_text(const Json& object, const char* name,
                                                      std::string_view where) {
    auto text = optional_text(object, name);
    if (text && text->empty()) {
        return std::unexpected(fmt::format("{} has no \"{}\"", where, name));
    }
    return text;
}

} // namespace

std::expected<void, std::string> check_download_url(std::string_view url, DownloadUrlPolicy policy) {
    const auto parsed = parse_url(url);
    // A URL that cannot be parsed leaves both flags false and is refused under either policy.
    const bool https = parsed && parsed->scheme == "https";
    const bool http = parsed && parsed->scheme == "http";
    if (https || (http && policy == DownloadUrlPolicy::HttpOrHttps)) {
        return {};
    }
    return std::unexpected(fmt::format("the download URL is not an https URL: {}", url));
}

Json UpdateInfo::to_json() const {
    Json record = Json::object();
    record["version"] = version;
    record["current_version"] = current_version;
    record["notes"] = notes;
    // A missing date is "" natively but null for the page; empty notes stay "".
    record["date"] = date.empty() ? Json(nullptr) : Json(date);
    return record;
}

// The choice is made when compiling, so an i686 build reports i686 even on an x86_64 machine. A
// name added here must match the server's key under "platforms" exactly.
std::string current_target() {
#if defined(__x86_64__)
    constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
    constexpr std::string_view kArch = "i686";
#elif defined(__arm__)
    constexpr std::string_view kArch = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    constexpr std::string_view kArch = "riscv64";
#else
#error "Unknown processor architecture: name it for the update endpoint"
#endif
    return fmt::format("linux-{}", kArch);
}

// With target "linux-x86_64" and version "1.0.0", "/{{target}}/{{current_version}}" becomes
// "/linux-x86_64/1.0.0". Other placeholders are left as they are.
std::string expand_endpoint(std::string_view endpoint, std::string_view target,
                            std::string_view current_version) {
    std::string url(endpoint);
    replace_all(url, "{{target}}", target);
    replace_all(url, "{{current_version}}", current_version);
    return url;
}

std::expected<std::optional<UpdateInfo>, std::string> parse_update_answer(std::string_view body,
                                                                          std::string_view target,
                                                                          const SemVer& current,
                                                                          DownloadUrlPolicy policy) {
    Json answer;
    try {
        answer = Json::parse(body);
    } catch (const Json::parse_error& error) {
        return std::unexpected(fmt::format("the update server's answer is not valid JSON: {}", error.what()));
    }
    // Valid JSON can still be a list or a bare number, which has no members to look up.
    if (!answer.is_object()) {
        return std::unexpected(std::string("the update server's answer is not a JSON object"));
    }
    const auto version_text = required_text(answer, "version", "the update server's answer");
    if (!version_text) {
        return std::unexpected(version_text.error());
    }
    const auto offered = SemVer::parse(*version_text);
    if (!offered) {
        return std::unexpected(fmt::format("the offered version {}", offered.error()));
    }
    UpdateInfo info;
    // The version is stored in its parsed form, so an offered "v1.2.0" is shown as "1.2.0".
    info.version = offered->to_string();
    info.current_version = current.to_string();
    const auto notes = optional_text(answer, "notes");
    const auto date = optional_text(answer, "pub_date");
    if (!notes || !date) {
        return std::unexpected(notes ? date.error() : notes.error());
    }
    info.notes = *notes;
    info.date = *date;
    // Decided before the build is looked at, so an answer without a build for this platform is
    // still "no update" when its version is old. Build metadata does not count: 1.2.0+5 offered to
    // 1.2.0 is not newer.
    if (*offered <= current) {
        return std::optional<UpdateInfo>();
    }

    // Either one entry per platform, or (from an endpoint that already names the platform)
    // the file's URL and signature at the top level.
    const Json* build = &answer;
    std::string where = "the update server's answer";
    // The mere presence of "platforms" selects the per-platform form. There is no return to the
    // top-level URL when the target is not listed, and a null value is an error.
    if (const auto platforms = answer.find("platforms"); platforms != answer.end()) {
        if (!platforms->is_object()) {
            return std::unexpected(std::string("\"platforms\" is not a JSON object"));
        }
        const auto entry = platforms->find(std::string(target));
        if (entry == platforms->end() || !entry->is_object()) {
            return std::unexpected(fmt::format("the update server offers no build for {}", target));
        }
        // Points into the parsed answer, which has to stay alive and unchanged until the URL and
        // signature are read.
        build = &*entry;
        where = fmt::format("the build for {}", target);
    }
    const auto url = required_text(*build, "url", where);
    const auto signature = required_text(*build, "signature", where);
    if (!url || !signature) {
        return std::unexpected(url ? signature.error() : url.error());
    }
    // Refusing the URL here makes the check for updates fail, before an update is announced that
    // the policy would not let the program download.
    if (const auto allowed = check_download_url(*url, policy); !allowed) {
        return std::unexpected(allowed.error());
    }
    info.download_url = *url;
    info.signature = *signature;
    return info;
}

} // namespace tessalune::services::updater
