#pragma once

#include "services/dialog/file_request.hpp"

namespace tessalune::services {

// Shows GTK's own file chooser for the request, modal to the application's window, and returns
// at once. The answer is local paths where GTK has them, URIs otherwise; a save dialog asks
// before it replaces a file. UI thread only.
void show_gtk_chooser(FileRequest request);

} // namespace tessalune::services
