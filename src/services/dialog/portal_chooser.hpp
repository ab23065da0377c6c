#pragma once

#include "services/dialog/file_request.hpp"

#include <functional>

namespace tessalune::services {

// What to do with a request that no portal took.
using NotTakenFn = std::move_only_function<void(FileRequest)>;

// Asks the desktop portal's FileChooser on the session bus and returns at once. The answer is
// the URIs the portal hands back; a cancel, or a request the portal ended otherwise, answers an
// empty list. When there is no session bus, no portal already running on it (one is not started
// for us: a portal that does not run is not the desktop's choice) or none with a file chooser,
// the request goes to not_taken unanswered. UI thread only.
void choose_with_portal(FileRequest request, NotTakenFn not_taken);

} // namespace tessalune::services
