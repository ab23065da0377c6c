#include "shell/page_channel.hpp"

#include "assets/assets.hpp"
#include "bridge/encode.hpp"
#include "bridge/isolation_message.hpp"
#include "runtime/main_thread.hpp"
#include "shell/offline_page.hpp"
#include "support/callback_guard.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/url.hpp"

#include <fmt/format.h>
#include <jsc/jsc.h>

namespace tessalune::shell {

namespace {

// The native reply object and the script context it answers into. Both belong to the UI
// thread, so the last owner hands them back there to be released.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        // Should even this small hand-over fail to allocate, the two references are left behind
        // rather than the process ended.
        guard_callback("Releasing a page reply", [&] {
            runtime::run_on_main([reply = reply, context = context] {
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
    }
};

std::optional<double> number_property(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> value = adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_number(value.get())) {
        return std::nullopt;
    }
    return jsc_value_to_double(value.get());
}

std::optional<std::int64_t> identifier_property(JSCValue* object, const char* name) {
    const auto number = number_property(object, name);
    return number ? bridge::call_identifier(*number) : std::nullopt;
}

// Reads the length of message.payload.payload without converting anything, so an oversized
// message is refused before it is turned into text.
std::optional<double> sealed_length(JSCValue* message) {
    GObjectPtr<JSCValue> outer = adopt(jsc_value_object_get_property(message, "payload"));
    if (!outer || !jsc_value_is_object(outer.get())) {
        return std::nullopt;
    }
    GObjectPtr<JSCValue> sealed = adopt(jsc_value_object_get_property(outer.get(), "payload"));
    if (!sealed || !jsc_value_is_array(sealed.get())) {
        return std::nullopt;
    }
    return number_property(sealed.get(), "length");
}

// The reply text the page API reads. A byte sequence is left out of it (its value is null) and
// travels beside it in binary.
std::string reply_text(std::int64_t callback, std::int64_t error, const bridge::Answer& answer, bool binary) {
    return fmt::format(R"({{"callback":{},"error":{},"ok":{},"value":{}}})", callback, error,
                       answer.ok ? "true" : "false", binary ? std::string("null") : answer.json_text());
}

// {text, bytes}: the reply text and the bytes in base64. WebKit carries a reply value across to
// the page as plain data, without its binary types, so the bytes travel as text a third larger
// than they are, instead of a JSON array of numbers nearly four times larger that the page then
// has to parse; the bridge decodes them into an ArrayBuffer (see bridge_world.js).
GObjectPtr<JSCValue> reply_with_bytes(JSCContext* context, JSCValue* text, const char* base64) {
    auto bytes = adopt(jsc_value_new_string(context, base64));
    auto reply = adopt(jsc_value_new_object(context, nullptr, nullptr));
    jsc_value_object_set_property(reply.get(), "text", text);
    jsc_value_object_set_property(reply.get(), "bytes", bytes.get());
    return reply;
}

} // namespace

void add_document_start_script(WebKitUserContentManager* content, std::string_view source,
                               const char* world) {
    const std::string text(source);
    auto* script = world == nullptr
                       ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                kOfflinePagePatterns)
                       : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                          nullptr, kOfflinePagePatterns);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

PageChannel::PageChannel(WebKitWebView* view, WebKitUserContentManager* content, std::string front_end,
                         std::shared_ptr<bridge::AppHandle> app, CallSink sink, bridge::GateLimits limits)
    : m_view(view), m_content(content), m_front_end_origin(origin_of(front_end)), m_app(std::move(app)),
      m_sink(std::move(sink)), m_gate(std::move(front_end), limits) {
    add_document_start_script(m_content, assets::script("page_api"));
    add_document_start_script(m_content, assets::script("bridge_world"), kBridgeWorld);
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content, kMessageHandler,
                                                                           kBridgeWorld);
    m_message_signal = SignalConnection(
        m_content, g_signal_connect(m_content, "script-message-with-reply-received::tessalune",
                                    G_CALLBACK(on_script_message), this));
}

bool PageChannel::begin_document(const std::string& uri) {
    // Every document gets a fresh key, so nothing sealed for an earlier one authenticates.
    if (auto key = bridge::random_isolation_key()) {
        m_gate.begin_document(uri, *key);
    } else {
        m_gate.begin_document({}, {});
        logging::warn(logging::Target::Desktop, "No channel key for the page: " + key.error());
    }
    if (!m_gate.is_front_end(uri)) {
        return false;
    }
    flush();
    return true;
}

void PageChannel::end_document() {
    m_gate.begin_document({}, {});
}

void PageChannel::emit(std::string_view event, const Json& payload) {
    // Delivered by the bridge in its private world, which page scripts cannot call; it hands
    // the event on only while its document is still on the front end's origin.
    std::string script = "globalThis.__tessaluneDeliver&&__tessaluneDeliver(";
    script += bridge::encode_string(m_front_end_origin);
    script += ',';
    script += bridge::encode_string(event);
    script += ',';
    // Text that is not valid UTF-8 is carried with replacement characters instead of failing
    // the emission.
    script += payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    script += ");";
    if (m_gate.key()) {
        deliver(script);
        return;
    }
    if (m_pending_events.size() == kMaxPendingEvents) {
        m_pending_events.pop_front();
        if (!m_dropped_events) {
            m_dropped_events = true;
            logging::warn(logging::Target::Desktop, "The page is not showing: events beyond the last " +
                                                        std::to_string(kMaxPendingEvents) + " are dropped");
        }
    }
    m_pending_events.push_back(std::move(script));
}

PageChannel::~PageChannel() {
    m_deliveries->waiting.clear();
}

void PageChannel::deliver(const std::string& script) {
    // The listeners run inside the script (the bridge dispatches to them at once), so its end is
    // the event's delivery.
    ++m_deliveries->on_the_way;
    webkit_web_view_evaluate_javascript(
        m_view, script.data(), static_cast<gssize>(script.size()), kBridgeWorld, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Deliveries>> deliveries(
                static_cast<std::shared_ptr<Deliveries>*>(data));
            guard_callback("An event's delivery", [&] {
                GError* error = nullptr;
                if (auto* value =
                        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
                    g_object_unref(value);
                }
                if (error != nullptr) {
                    // The document went (a reload, a navigation) while the event was on its
                    // way, or the engine refused the script: the event is lost to that document.
                    logging::warn(logging::Target::Desktop,
                                  fmt::format("An event did not reach the page: {}", error->message));
                    g_error_free(error);
                }
                auto& state = **deliveries;
                if (--state.on_the_way == 0) {
                    auto waiting = std::move(state.waiting);
                    state.waiting.clear();
                    for (auto& done : waiting) {
                        done();
                    }
                }
            });
        },
        new std::shared_ptr<Deliveries>(m_deliveries));
}

void PageChannel::when_delivered(std::function<void()> done) {
    if (m_deliveries->on_the_way == 0) {
        done();
        return;
    }
    m_deliveries->waiting.push_back(std::move(done));
}

void PageChannel::flush() {
    while (m_gate.key() && !m_pending_events.empty()) {
        auto script = std::move(m_pending_events.front());
        m_pending_events.pop_front();
        deliver(script);
    }
    m_dropped_events = false;
}

gboolean PageChannel::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self) {
    // Whatever fails in here, allocation included, drops this one message and nothing else.
    return guard_callback("A page message", gboolean{TRUE}, [&]() -> gboolean {
        static_cast<PageChannel*>(self)->receive(value, reply);
        return TRUE;
    });
}

void PageChannel::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The bridge sends {url: the sending document's location, message: the isolation message}.
    if (!jsc_value_is_object(value)) {
        return;
    }
    GObjectPtr<JSCValue> url_value = adopt(jsc_value_object_get_property(value, "url"));
    GObjectPtr<JSCValue> message = adopt(jsc_value_object_get_property(value, "message"));
    if (!url_value || !jsc_value_is_string(url_value.get()) || !message ||
        !jsc_value_is_object(message.get())) {
        return;
    }
    GCharPtr url(jsc_value_to_string(url_value.get()));
    const std::string location = url ? url.get() : "";

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    const auto send_answer = [pending](std::int64_t callback, std::int64_t error, bridge::Answer answer) {
        const bool binary = answer.ok && answer.bytes && !answer.bytes->empty();
        // Encoded here, on the answering thread, so the UI thread only hands the text over.
        std::shared_ptr<const std::string> base64;
        if (binary) {
            base64 = std::make_shared<const std::string>(bridge::encode_base64(*answer.bytes));
            answer.bytes.reset();
        }
        runtime::run_on_main([pending, text = reply_text(callback, error, answer, binary), base64] {
            auto reply_value = adopt(jsc_value_new_string(pending->context, text.c_str()));
            if (base64) {
                reply_value = reply_with_bytes(pending->context, reply_value.get(), base64->c_str());
            }
            webkit_script_message_reply_return_value(pending->reply, reply_value.get());
        });
    };

    std::expected<bridge::Admitted, bridge::Refused> admitted;
    if (const auto length = sealed_length(message.get());
        length &&
        *length > static_cast<double>(m_gate.limits().max_sealed_bytes + bridge::kIsolationTagSize)) {
        admitted = std::unexpected(bridge::Refused{bridge::Refusal::TooLarge,
                                                   identifier_property(message.get(), "callback"),
                                                   identifier_property(message.get(), "error")});
        if (!m_gate.is_front_end(location)) {
            admitted.error().reason = bridge::Refusal::NotLocal;
        }
    } else {
        GCharPtr text(jsc_value_to_json(message.get(), 0));
        if (!text) {
            return;
        }
        admitted = m_gate.admit(location, text.get());
    }
    if (!admitted) {
        // A refusal is answered only where the sender is a front-end document, whose bridge
        // forwards only what its own isolation frame posted; anything else hears nothing.
        const auto& refused = admitted.error();
        if (refused.answerable()) {
            send_answer(
                *refused.callback, *refused.error,
                bridge::Answer{false, bridge::encode_string(bridge::refusal_text(refused.reason)), {}});
        }
        return;
    }
    const auto callback = admitted->callback;
    const auto error = admitted->error;
    bridge::Responder responder([send_answer, callback, error](bridge::Answer answer) {
        send_answer(callback, error, std::move(answer));
    });
    m_sink(location,
           bridge::Call{std::move(admitted->cmd), std::move(admitted->payload), std::move(responder), m_app});
}

} // namespace tessalune::shell
