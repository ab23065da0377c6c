#pragma once

#include "services/notification/desktop_notifier.hpp"
#include "support/gobject_ptr.hpp"

#include <memory>
#include <string>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// Every download of the web context, page-started or from the context menu's "Download Linked
// File" and "Save Image As":
// - only the front end's documents download (tab::download_allowed); anything else is
//   cancelled with one Warn line before a byte is written;
// - the file goes into the user's Downloads directory (the XDG user directory, the home
//   directory when none is set) under the cleaned suggested name, created exclusively and
//   never replacing a file ("report (1).txt" when "report.txt" exists);
// - done: a notification "Downloaded NAME" with "Open" and "Show in folder"; failed or
//   cancelled: no partial file is left, one Warn line and "Download failed: NAME".
// UI thread only.
class Downloads {
public:
    Downloads(WebKitWebContext* context, std::string front_end_url,
              std::shared_ptr<services::DesktopNotifier> notifier);
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    struct Shared;

private:
    static void on_started(WebKitWebContext* context, WebKitDownload* download, gpointer self);

    std::shared_ptr<Shared> m_shared;
    SignalConnection m_signal;
};

} // namespace tessalune::shell
