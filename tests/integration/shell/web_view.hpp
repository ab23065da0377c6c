#pragma once

// A real web view for the shell's tests: an ephemeral web context, its own user content
// manager, and the view in an offscreen window, driven by iterating the test thread's main
// context. Needs a display (the tests' wrapper starts Xvfb).
#include "support/bus_peer.hpp" // iterate_until
#include "support/gobject_ptr.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <string>
#include <webkit2/webkit2.h>

namespace tessalune::shell::testing {

using tessalune::testing::iterate_until;

class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        m_context = adopt(webkit_web_context_new_ephemeral());
        m_content = adopt(webkit_user_content_manager_new());
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                              "user-content-manager", m_content.get(), nullptr));
        g_object_ref_sink(m_view);
        m_window = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);
    }

    void TearDown() override {
        if (m_window != nullptr) {
            gtk_widget_destroy(m_window);
        }
        if (m_view != nullptr) {
            g_object_unref(m_view);
        }
    }

    std::string uri() const {
        const char* uri = webkit_web_view_get_uri(m_view);
        return uri != nullptr ? uri : "";
    }

    bool settled() const { return !webkit_web_view_is_loading(m_view); }

    // Shows html as the document at base_uri and waits until it has loaded.
    void load_html(const std::string& html, const std::string& base_uri) {
        webkit_web_view_load_html(m_view, html.c_str(), base_uri.c_str());
        ASSERT_TRUE(iterate_until([&] { return uri() == base_uri && settled(); })) << uri();
    }

    // The value of an expression in the page's world, as JSON text.
    std::string evaluate(const std::string& expression) {
        return run_function("return JSON.stringify(" + expression + ");", nullptr);
    }

    // Runs the body of an async function in the named script world (nullptr: the page's) and
    // waits for what it returns, as text; "error: ..." when it throws.
    std::string run_function(const std::string& body, const char* world) {
        struct Pending {
            std::string result;
            bool done = false;
        } pending;
        webkit_web_view_call_async_javascript_function(
            m_view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
            [](GObject* view, GAsyncResult* async, gpointer data) {
                auto& p = *static_cast<Pending*>(data);
                GError* error = nullptr;
                if (auto* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                                        async, &error)) {
                    GCharPtr text(jsc_value_to_string(value));
                    p.result = text ? text.get() : "";
                    g_object_unref(value);
                } else {
                    p.result = std::string("error: ") + error->message;
                    g_error_free(error);
                }
                p.done = true;
            },
            &pending);
        EXPECT_TRUE(iterate_until([&] { return pending.done; }, std::chrono::seconds(30)));
        return pending.result;
    }

    GObjectPtr<WebKitWebContext> m_context;
    GObjectPtr<WebKitUserContentManager> m_content;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
};

} // namespace tessalune::shell::testing
