#pragma once

#include "support/gobject_ptr.hpp"
#include "tab/permission_policy.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// Grants web notifications to the front end's origin for the whole context, so the front end
// reads "granted" at once and never has to ask. Every other origin is left to ask, and is
// refused by PagePermissions.
void grant_front_end_notifications(WebKitWebContext* context, const std::string& front_end_url);

// The web view's permission requests and permission queries, both decided by the one table
// (tab::decide_permission; a clipboard read counts as the front end's only when announced, see
// ClipboardAnnouncement). At most
// one question is on screen at a time: requests that arrive while it is open wait for its
// answer. UI thread only.
class PagePermissions {
public:
    PagePermissions(WebKitWebView* view, GtkWindow* window, std::string front_end_url);
    ~PagePermissions();
    PagePermissions(const PagePermissions&) = delete;
    PagePermissions& operator=(const PagePermissions&) = delete;

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::vector<SignalConnection> m_signals;
};

} // namespace tessalune::shell
