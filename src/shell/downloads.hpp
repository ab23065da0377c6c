#pragma once

#include "services/notification/notifications.hpp"
#include "support/gobject_ptr.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// Every download of the web context, page-started or from the context menu's "Download Linked
// File" and "Save Image As":
// - only the front end's documents download (tab::download_allowed; a frame's responses never
//   become downloads, see the window's navigation policy); anything else is cancelled with one
//   Warn line before a byte is written;
// - the engine writes into a directory of the download's own inside the private work
//   directory, where nothing can be planted; the finished file then moves into the user's
//   Downloads directory (the XDG user directory, the home directory when none is set) under
//   the cleaned suggested name, never replacing a file ("report (1).txt" when "report.txt"
//   exists);
// - done: a notification "Downloaded NAME" with "Open" (only for what shows rather than runs)
//   and "Show in folder"; failed, cancelled or cut off by quitting: nothing is left, one Warn
//   line and "Download failed: NAME". Beyond a few at once, these become one summary
//   ("and 297 more downloads", see services::Notifications).
// UI thread only.
class Downloads {
public:
    // work_directory is where the engine writes: made private (mode 0700) when missing, and
    // emptied of what an earlier run left there.
    Downloads(WebKitWebContext* context, std::string front_end_url,
              std::shared_ptr<services::Notifications> notifications,
              const std::filesystem::path& work_directory);
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    struct Shared;

private:
    static void on_started(WebKitWebContext* context, WebKitDownload* download, gpointer self);

    std::shared_ptr<Shared> m_shared;
    SignalConnection m_signal;
};

} // namespace tessalune::shell
