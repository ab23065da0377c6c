// The desktop pieces of the platform services against real peers on the private session bus
// of the test's wrapper: a desktop-portal FileChooser and a notification service, each a test
// peer owning its well-known name on a connection of its own. Everything runs on this
// thread's main context, which the tests iterate until the answer arrives or a deadline passes.

#include "bridge/file_dialog.hpp"
#include "services/autostart/background_portal.hpp"
#include "services/dialog/desktop_file_dialog.hpp"
#include "services/notification/notification_server_probe.hpp"
#include "support/bus_peer.hpp"
#include "support/notification_server.hpp"

#include <expected>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using tessalune::bridge::ChosenItem;

using tessalune::testing::BusPeer;
using tessalune::testing::interface_xml;
using tessalune::testing::iterate_until;

// A FileChooser portal that answers every request at once with the response it was given, on
// the request path that the caller's handle_token makes. As a portal from before version 0.9, it
// names a request path of its own instead and answers there; since it cannot see when the caller
// has subscribed to that path, it repeats the answer until the test has it.
class FileChooserPeer : public BusPeer {
public:
    // One call as the portal received it, with the strings copied out, so a test can still read
    // them once the D-Bus message is gone.
    struct Request {
        std::string method;
        std::string title;
        std::string options; // the options dictionary in GVariant text form
        // True unless the caller set the no-auto-start flag on its message, the flag that tells
        // the bus not to launch an owner for a name nobody holds.
        bool may_start_service = true;
    };

    FileChooserPeer()
        : BusPeer("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                  interface_xml("services/dialog/dbus/org.freedesktop.portal.FileChooser.xml"), on_call) {}
    // The timer's callback holds a bare pointer to this object, so the source has to be removed
    // before the members go. The kept response is a reference of our own and is released
    // separately.
    ~FileChooserPeer() override {
        if (m_repeat != 0) {
            g_source_remove(m_repeat);
        }
        if (m_repeated != nullptr) {
            g_variant_unref(m_repeated);
        }
    }

    // Takes effect for requests that arrive afterwards and stays until the next call, so it must
    // be set before the dialog opens. The URIs are sent only with response 0. An answer already
    // being repeated does not change.
    void answer(guint32 response, std::vector<std::string> uris) {
        m_response = response;
        m_uris = std::move(uris);
    }
    void name_own_request_paths() { m_own_paths = true; }
    const std::vector<Request>& requests() const { return m_requests; }

private:
    static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self) {
        auto* peer = static_cast<FileChooserPeer*>(self);
        const gchar* parent = nullptr;
        const gchar* title = nullptr;
        GVariant* options = nullptr;
        // The "&s" strings are borrowed from the parameters, while "@a{sv}" hands over a new
        // reference to the options, which is released further down.
        g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
        gchar* text = g_variant_print(options, FALSE);
        const auto flags = g_dbus_message_get_flags(g_dbus_method_invocation_get_message(invocation));
        // Recorded before any reply is sent, so a test that has its answer also finds the request
        // here.
        peer->m_requests.push_back({method, title, text, (flags & G_DBUS_MESSAGE_FLAGS_NO_AUTO_START) == 0});
        g_free(text);
        const gchar* token = "t";
        // A lookup that finds nothing leaves the fallback "t" in place. A token that is found
        // points into the options, so the handle must be built before they are released.
        g_variant_lookup(options, "handle_token", "&s", &token);
        // A request path contains the caller's unique bus name without the leading colon and with
        // dots turned into underscores, since path elements allow no dots: ":1.42" becomes "1_42".
        std::string unique(sender + 1);
        for (auto& c : unique) {
            c = c == '.' ? '_' : c;
        }
        // The request is already in the list, so its size numbers the portal's own paths from
        // legacy1 upwards and gives each request a different one.
        const auto handle =
            peer->m_own_paths
                ? "/org/freedesktop/portal/desktop/request/legacy" + std::to_string(peer->m_requests.size())
                : "/org/freedesktop/portal/desktop/request/" + unique + "/" + token;
        g_variant_unref(options);
        // The handle is returned before any Response signal goes out on this connection, so the
        // caller learns the path first. This call also uses up the invocation.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));

        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // Any other response goes out with an empty results dictionary, as a cancelled dialog has
        // no URIs to report.
        if (peer->m_response == 0) {
            GVariantBuilder uris;
            g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
            for (const auto& uri : peer->m_uris) {
                g_variant_builder_add(&uris, "s", uri.c_str());
            }
            g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
        }
        // Taking a full reference keeps the value alive across emissions: emitting a floating
        // variant would consume it, and the repeating timer needs it again and again.
        GVariant* response = g_variant_ref_sink(g_variant_new("(ua{sv})", peer->m_response, &results));
        if (peer->m_own_paths) {
            peer->repeat(sender, handle, response);
        } else {
            g_dbus_connection_emit_signal(connection, sender, handle.c_str(),
                                          "org.freedesktop.portal.Request", "Response", response, nullptr);
        }
        g_variant_unref(response);
    }

    // Only one answer is repeated at a time. A new request stops the previous timer and drops its
    // response, so the old path falls silent before the new one is used. The first signal comes
    // after one 10 ms interval, not at once.
    void repeat(const std::string& sender, const std::string& handle, GVariant* response) {
        if (m_repeat != 0) {
            g_source_remove(m_repeat);
            g_variant_unref(m_repeated);
        }
        m_repeated_to = sender;
        m_repeated_on = handle;
        m_repeated = g_variant_ref(response);
        m_repeat = g_timeout_add(
            10,
            [](gpointer self) {
                auto* peer = static_cast<FileChooserPeer*>(self);
                g_dbus_connection_emit_signal(peer->m_connection, peer->m_repeated_to.c_str(),
                                              peer->m_repeated_on.c_str(), "org.freedesktop.portal.Request",
                                              "Response", peer->m_repeated, nullptr);
                // The macro expands to a C++ bool expression. Without the conversion the lambda
                // would return bool and no longer match the callback type GLib expects.
                return gboolean{G_SOURCE_CONTINUE};
            },
            this);
    }

    // Until a test calls answer(), a request is answered as cancelled.
    guint32 m_response = 1;
    std::vector<std::string> m_uris;
    std::vector<Request> m_requests;
    bool m_own_paths = false;
    // Zero means no timer is running, as GLib never gives a source that id.
    guint m_repeat = 0;
    std::string m_repeated_to;
    std::string m_repeated_on;
    GVariant* m_repeated = nullptr;
};

// Runs one open dialog to its end. An empty optional means the deadline passed without an answer,
// whereas a cancelled dialog gives an optional holding an empty list. The dialog lives only for
// this call, so each use starts with a fresh one.
std::optional<std::vector<ChosenItem>> open_file(tessalune::bridge::OpenDialogOptions options) {
    tessalune::services::DesktopFileDialog dialog;
    std::optional<std::vector<ChosenItem>> chosen;
    dialog.open(std::move(options), [&](std::vector<ChosenItem> items) { chosen = std::move(items); });
    EXPECT_TRUE(iterate_until([&] { return chosen.has_value(); })) << "the dialog never answered";
    return chosen;
}

// Keeps one entry per item, in order, with nullopt where an item has no path text, so a missing
// path cannot pass for a shorter list.
std::vector<std::optional<std::string>> texts(const std::vector<ChosenItem>& items) {
    std::vector<std::optional<std::string>> out;
    for (const auto& item : items) {
        out.push_back(tessalune::bridge::chosen_path_text(item));
    }
    return out;
}

TEST(PortalFileChooser, AnswersWithTheChosenUrisOrACancel) {
    FileChooserPeer portal;
    tessalune::bridge::OpenDialogOptions pick;
    pick.filters = {{"All Files", {"*"}}, {"Images", {"png", "jpg"}}};

    portal.answer(0, {"file:///home/u/My%20Photo.png"});
    auto chosen = open_file(pick);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(texts(*chosen), (std::vector<std::optional<std::string>>{"/home/u/My Photo.png"}));

    // A cancel still has to call back, with no items; silence would leave the caller waiting.
    portal.answer(1, {});
    chosen = open_file(pick);
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->empty());

    // The bytes FF and FE cannot occur in UTF-8. Each turns into one replacement character, and
    // the rest of the name is kept.
    portal.answer(0, {"file:///home/u/%FF%FEname.txt"});
    chosen = open_file(pick);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(texts(*chosen), (std::vector<std::optional<std::string>>{"/home/u/\uFFFD\uFFFDname.txt"}));

    // A remote URI names no local file, so the item is still reported but its path text is null.
    portal.answer(0, {"sftp://server/home/u/remote.txt"});
    chosen = open_file(pick);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(texts(*chosen), (std::vector<std::optional<std::string>>{std::nullopt}));

    tessalune::bridge::OpenDialogOptions folders;
    folders.title = "Choose";
    folders.count = tessalune::bridge::PickCount::Many;
    folders.target = tessalune::bridge::PickTarget::Directory;
    folders.start_directory = "/tmp";
    portal.answer(0, {"file:///a", "file:///b"});
    chosen = open_file(folders);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(texts(*chosen), (std::vector<std::optional<std::string>>{"/a", "/b"}));

    // One request for each open_file call above. The count is asserted first because front() and
    // back() rely on it.
    ASSERT_EQ(portal.requests().size(), 5u);
    const auto& first = portal.requests().front();
    EXPECT_EQ(first.method, "OpenFile");
    // Only a portal the desktop already runs is asked.
    EXPECT_FALSE(first.may_start_service);
    EXPECT_EQ(first.title, "");
    EXPECT_NE(first.options.find("'multiple': <false>"), std::string::npos) << first.options;
    EXPECT_NE(first.options.find("'directory': <false>"), std::string::npos) << first.options;
    // Each extension becomes a glob that matches either case, so "png" gives "*.[pP][nN][gG]",
    // while "*" passes unchanged. The text form writes the type uint32 only on the first element
    // of an array, which is why the later zeros stand bare.
    EXPECT_NE(first.options.find(
                  "'filters': <[('All Files', [(uint32 0, '*')]), ('Images', [(0, '*.[pP][nN][gG]'), "
                  "(0, '*.[jJ][pP][gG]')])]>"),
              std::string::npos)
        << first.options;
    const auto& last = portal.requests().back();
    EXPECT_EQ(last.title, "Choose");
    EXPECT_NE(last.options.find("'multiple': <true>"), std::string::npos) << last.options;
    EXPECT_NE(last.options.find("'directory': <true>"), std::string::npos) << last.options;
    // The folder travels as a byte string, hence the b prefix, because a file system path need not
    // be valid UTF-8.
    EXPECT_NE(last.options.find("'current_folder': <b'/tmp'>"), std::string::npos) << last.options;
}

TEST(PortalFileChooser, SaveProposesTheFileName) {
    FileChooserPeer portal;
    portal.answer(0, {"file:///tmp/out.txt"});
    tessalune::services::DesktopFileDialog dialog;
    tessalune::bridge::SaveDialogOptions options;
    options.start_directory = "/tmp";
    options.file_name = "out.txt";
    std::optional<std::vector<ChosenItem>> chosen;
    dialog.save(options, [&](std::vector<ChosenItem> items) { chosen = std::move(items); });
    ASSERT_TRUE(iterate_until([&] { return chosen.has_value(); }));
    EXPECT_EQ(texts(*chosen), (std::vector<std::optional<std::string>>{"/tmp/out.txt"}));
    ASSERT_EQ(portal.requests().size(), 1u);
    EXPECT_EQ(portal.requests()[0].method, "SaveFile");
    // The proposed name is sent apart from the start directory, without being joined to it.
    EXPECT_NE(portal.requests()[0].options.find("'current_name': <'out.txt'>"), std::string::npos);
}

// A portal before version 0.9 ignores handle_token and answers on a request path of its own
// choosing, which the chooser follows.
TEST(PortalFileChooser, FollowsARequestPathThePortalChoseItself) {
    FileChooserPeer portal;
    portal.name_own_request_paths();
    portal.answer(0, {"file:///home/u/old.txt"});
    auto chosen = open_file({});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(texts(*chosen), (std::vector<std::optional<std::string>>{"/home/u/old.txt"}));

    // The second request gets the path legacy2 and ends the repeats on legacy1, so the chooser
    // must follow a new path each time.
    portal.answer(1, {});
    chosen = open_file({});
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->empty());
}

// A separate flag marks the answer, because nullopt is itself a valid one: it is what the probe
// reports when no service is there.
std::optional<std::vector<std::string>> probe() {
    tessalune::services::NotificationServerProbe server;
    bool answered = false;
    std::optional<std::vector<std::string>> capabilities;
    server.capabilities([&](std::optional<std::vector<std::string>> found) {
        capabilities = std::move(found);
        answered = true;
    });
    EXPECT_TRUE(iterate_until([&] { return answered; }));
    return capabilities;
}

TEST(NotificationServerProbe, SeesTheServiceOnlyWhileItIsOnTheBus) {
    {
        // The service exists only within this block, so the second probe finds its name without an
        // owner.
        tessalune::testing::NotificationServer server({"body", "body-markup"});
        EXPECT_EQ(probe(), (std::vector<std::string>{"body", "body-markup"}));
    }
    EXPECT_EQ(probe(), std::nullopt);
}

// A Background portal as xdg-desktop-portal answers: the request handle at once, then the
// request's Response, here with what the test chose: granted as asked, refused by the user, or
// granted without start at login.
class BackgroundPeer : public BusPeer {
public:
    enum class Decision { AsAsked, Refused, NoAutostart };

    BackgroundPeer()
        : BusPeer("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                  interface_xml("services/autostart/dbus/org.freedesktop.portal.Background.xml"), on_call) {}

    void decide(Decision decision) { m_decision = decision; }
    // The options of each request in GVariant text form.
    const std::vector<std::string>& requests() const { return m_requests; }

private:
    static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                        const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self) {
        auto* peer = static_cast<BackgroundPeer*>(self);
        GVariant* options = nullptr;
        // The null pointer skips the first argument, which this peer has no use for.
        g_variant_get(parameters, "(&s@a{sv})", nullptr, &options);
        gchar* text = g_variant_print(options, FALSE);
        peer->m_requests.emplace_back(text);
        g_free(text);
        const gchar* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        gboolean asked = FALSE;
        g_variant_lookup(options, "autostart", "b", &asked);
        std::string unique(sender + 1);
        for (auto& c : unique) {
            c = c == '.' ? '_' : c;
        }
        const auto handle = "/org/freedesktop/portal/desktop/request/" + unique + "/" + token;
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        const guint32 code = peer->m_decision == Decision::Refused ? 1 : 0;
        if (code == 0) {
            g_variant_builder_add(&results, "{sv}", "background", g_variant_new_boolean(TRUE));
            // Autostart is reported as granted only if it was also requested, so a request to turn
            // it off gets false even under AsAsked.
            const bool granted = peer->m_decision == Decision::AsAsked && asked;
            g_variant_builder_add(&results, "{sv}", "autostart", g_variant_new_boolean(granted));
        }
        // One signal is enough here, unlike with the portal's own paths: the caller can work out
        // this path from its token and subscribe before it asks. The floating variant is consumed
        // by the call.
        g_dbus_connection_emit_signal(connection, sender, handle.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(ua{sv})", code, &results), nullptr);
    }

    Decision m_decision = Decision::AsAsked;
    std::vector<std::string> m_requests;
};

using Granted = std::expected<bool, std::string>;

// Makes one request through a fresh portal object. The outer optional is empty only if no answer
// came in time; the inner value tells a grant from an error.
std::optional<Granted> ask_background(bool enable) {
    tessalune::services::BackgroundPortal portal({"/app/bin/tessalune-desktop", "--minimized"});
    std::optional<Granted> answer;
    portal.request_autostart(enable, [&](Granted got) { answer = std::move(got); });
    EXPECT_TRUE(iterate_until([&] { return answer.has_value(); })) << "the portal never answered";
    return answer;
}

TEST(BackgroundPortal, AsksForStartAtLoginWithTheCommandLineAndTellsWhatWasGranted) {
    BackgroundPeer peer;
    EXPECT_EQ(ask_background(true), Granted(true));
    EXPECT_EQ(ask_background(false), Granted(false));
    ASSERT_EQ(peer.requests().size(), 2U);
    // The token is matched without its closing quote, so whatever follows the prefix is left open.
    for (const auto* expected :
         {"'autostart': <true>", "'commandline': <['/app/bin/tessalune-desktop', '--minimized']>",
          "'dbus-activatable': <false>", "'handle_token': <'tessalune_autostart"}) {
        EXPECT_NE(peer.requests()[0].find(expected), std::string::npos) << peer.requests()[0];
    }
    EXPECT_NE(peer.requests()[1].find("'autostart': <false>"), std::string::npos) << peer.requests()[1];

    // The user says no, or allows running in the background but not at login.
    peer.decide(BackgroundPeer::Decision::Refused);
    // A refusal arrives as an error, while permission without start at login is a successful
    // answer of false.
    EXPECT_EQ(ask_background(true), Granted(std::unexpect, "the request was refused"));
    peer.decide(BackgroundPeer::Decision::NoAutostart);
    EXPECT_EQ(ask_background(true), Granted(false));
}

TEST(BackgroundPortal, WithoutAPortalTheAnswerSaysSo) {
    const auto answer = ask_background(true);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    // Finding the text at position 0 makes this a prefix check; the detail after the colon is not
    // pinned down.
    EXPECT_EQ(answer->error().rfind("no desktop portal: ", 0), 0U) << answer->error();
}

} // namespace
