#pragma once

#include "bridge/call.hpp"
#include "bridge/page_gate.hpp"
#include "support/gobject_ptr.hpp"
#include "support/json.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// The name of the private script world where the bridge script and the native message
// handler live. Page scripts run in the default world and cannot reach it.
inline constexpr const char* kBridgeWorld = "tessalune-bridge";
inline constexpr const char* kMessageHandler = "tessalune";

// Installs a script that runs at document start in the top frame of every document loaded from
// now on, in the page's world or in the named one; never in the shell's offline pages.
void add_document_start_script(WebKitUserContentManager* content, std::string_view source,
                               const char* world = nullptr);

// The native end of one web view's page channel: it installs the page API and the bridge
// script, takes the bridge's messages through the gate, hands admitted calls on and carries
// their answers back, and delivers events into the front-end document, holding them while none
// shows. It knows nothing of the window around the web view. UI thread only.
class PageChannel {
public:
    // Receives an admitted call with the location of the document that sent it.
    using CallSink = std::function<void(std::string location, bridge::Call call)>;

    // limits: the gate's bounds; tests make them small.
    PageChannel(WebKitWebView* view, WebKitUserContentManager* content, std::string front_end,
                std::shared_ptr<bridge::AppHandle> app, CallSink sink, bridge::GateLimits limits = {});
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;
    ~PageChannel();

    // A document committed in the main frame: it gets a fresh channel key, and when it is the
    // front end the held events go to it. Returns whether it is the front end.
    bool begin_document(const std::string& uri);
    // The document is gone without a successor (its web process ended): nothing is admitted
    // and events wait until the front end commits again.
    void end_document();

    // Emits an event to the page's listeners. Events go only into a front-end document; while
    // none is committed they wait, up to kMaxPendingEvents, the oldest dropped first.
    void emit(std::string_view event, const Json& payload);
    static constexpr std::size_t kMaxPendingEvents = 256;

    // Runs done once every event handed to the page so far has been delivered: its listeners
    // have run, or the page could not take it. At once when none is on its way; never after the
    // channel is gone. Events still held for a front end to come are not waited for.
    void when_delivered(std::function<void()> done);

    // The channel key of the committed front-end document, which its isolation frame is served;
    // none while the main frame holds anything else.
    const std::optional<bridge::IsolationKey>& key() const { return m_gate.key(); }

private:
    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    void receive(JSCValue* value, WebKitScriptMessageReply* reply);
    void deliver(const std::string& script);
    void flush();

    WebKitWebView* m_view;
    WebKitUserContentManager* m_content;
    std::string m_front_end_origin;
    std::shared_ptr<bridge::AppHandle> m_app;
    CallSink m_sink;
    bridge::PageGate m_gate;
    SignalConnection m_message_signal;
    std::deque<std::string> m_pending_events;
    bool m_dropped_events = false;
    // Shared with the deliveries on their way, whose ends may come after the channel's.
    struct Deliveries {
        int on_the_way = 0;
        std::vector<std::function<void()>> waiting;
    };
    std::shared_ptr<Deliveries> m_deliveries = std::make_shared<Deliveries>();
};

} // namespace tessalune::shell
