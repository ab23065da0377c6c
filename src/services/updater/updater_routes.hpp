#pragma once

#include "services/service_router.hpp"
#include "services/updater/updater.hpp"

#include <memory>
#include <string_view>

namespace tessalune::services {

// Sent to the page while an update downloads: {"downloaded": bytes so far, "total": the size the
// server announced, 0 when it announced none}.
inline constexpr std::string_view kUpdateProgressEvent = "tessalune:update-progress";

// plugin:updater|check answers null or the record of a newer version; plugin:updater|download_and_install
// downloads the update the last check found, with progress events, and installs it once its
// signature is verified. Both run as tasks; the verification and installation run on the
// runtime's blocking pool.
void register_updater_routes(ServiceRouter& router, std::shared_ptr<updater::Updater> updater);

} // namespace tessalune::services
