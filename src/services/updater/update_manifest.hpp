#pragma once

#include "services/updater/semver.hpp"
#include "support/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessalune::services::updater {

// An update the server offers: what the page shows, and where the file and its signature are.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string notes;
    std::string date;
    std::string download_url;
    std::string signature;

    // The record the page receives: version, current version, notes and date. The download
    // URL and signature stay native; the page cannot choose what gets installed.
    Json to_json() const;
};

enum class DownloadUrlPolicy { HttpsOnly, HttpOrHttps };

// Whether the policy lets the program download from this URL (read strictly, support/url).
std::expected<void, std::string> check_download_url(std::string_view url, DownloadUrlPolicy policy);

// The platform this program was built for, as update endpoints name it: "linux-x86_64".
std::string current_target();

// The endpoint with "{{target}}" and "{{current_version}}" filled in (every occurrence).
std::string expand_endpoint(std::string_view endpoint, std::string_view target,
                            std::string_view current_version);

// Reads a 200 answer of the update server (the format is in docs/updates.md). No value when
// the offered version is not newer than the running one.
std::expected<std::optional<UpdateInfo>, std::string> parse_update_answer(std::string_view body,
                                                                          std::string_view target,
                                                                          const SemVer& current,
                                                                          DownloadUrlPolicy policy);

} // namespace tessalune::services::updater
