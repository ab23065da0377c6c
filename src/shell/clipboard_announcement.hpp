#pragma once

#include "support/gobject_ptr.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// The page API's announcement of a clipboard read. The engine asks about a clipboard read from
// any frame in the main document's name; the page API, in the bridge world of the top frame
// (which no other script can post to), announces each read the front end's own document makes
// just before it makes it. Only an announced read is the front end's; any other comes from a
// frame and is judged as another origin's. UI thread only.
class ClipboardAnnouncement {
public:
    ClipboardAnnouncement(WebKitWebView* view, std::string front_end_url);
    ClipboardAnnouncement(const ClipboardAnnouncement&) = delete;
    ClipboardAnnouncement& operator=(const ClipboardAnnouncement&) = delete;

    // Whether the clipboard request now at hand was announced by the front end's top document;
    // an announcement counts for one request only.
    bool take();

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::vector<SignalConnection> m_signals;
};

} // namespace tessalune::shell
