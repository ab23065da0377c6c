// The tray icon over the real D-Bus wire. The icon lives on the session bus's shared connection,
// as in the application; a StatusNotifierWatcher test peer and a host that reads the item, its
// menu and clicks it each have a connection of their own to the private bus that the wrapper
// starts. Everything runs on this thread's main context, which the test iterates; the host's
// calls are asynchronous so that the icon can answer them on that same context.

#include "shell/tray/tray_icon.hpp"
#include "shell/tray/tray_icon_images.hpp"
#include "support/bus_peer.hpp"
#include "support/conditions.hpp"
#include "support/log_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessalune::shell::tray::IconEvent;
using tessalune::shell::tray::TrayIcon;
using tessalune::shell::tray::TrayOptions;
using tessalune::testing::connect_peer_to_session_bus;
using tessalune::testing::interface_xml;
using tessalune::testing::iterate_until;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// A StatusNotifierWatcher as panels run it: it owns the watcher name on a connection of its own
// and records every registration with the sender that made it. Destroying it closes the
// connection, so the name vanishes as when a panel quits.
class WatcherPeer : public tessalune::testing::BusPeer {
public:
    struct Registration {
        std::string sender;
        std::string service;
    };

    // Whether a host is there when the watcher starts, or registers only when the test says.
    enum class Host { AtStart, Later };

    explicit WatcherPeer(Host host = Host::AtStart)
        : BusPeer(kWatcherInterface, "/StatusNotifierWatcher",
                  interface_xml("shell/tray/dbus/org.kde.StatusNotifierWatcher.xml"), &WatcherPeer::on_call,
                  &WatcherPeer::on_get),
          m_host(host == Host::AtStart) {}

    const std::vector<Registration>& registrations() const { return m_registrations; }
    bool host() const { return m_host; }

    // A panel's host starts and announces itself.
    void register_host() {
        m_host = true;
        g_dbus_connection_emit_signal(m_connection, nullptr, "/StatusNotifierWatcher", kWatcherInterface,
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
    }

private:
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer self) {
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            static_cast<WatcherPeer*>(self)->m_registrations.push_back({sender, service});
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                            GError**, gpointer self) {
        auto& peer = *static_cast<WatcherPeer*>(self);
        const std::string_view name(property);
        if (name == "ProtocolVersion") {
            return g_variant_new_int32(0);
        }
        if (name == "IsStatusNotifierHostRegistered") {
            return g_variant_new_boolean(peer.m_host);
        }
        return g_variant_new_strv(nullptr, 0);
    }

    bool m_host = true;
    std::vector<Registration> m_registrations;
};

// A tray host's side of the conversation: asynchronous calls to the item, waited for by
// iterating the main context, and the item's signals as they arrive.
class HostPeer {
public:
    HostPeer(std::string item_bus_name)
        : m_connection(connect_peer_to_session_bus()), m_item(std::move(item_bus_name)) {
        m_subscription = g_dbus_connection_signal_subscribe(
            m_connection, nullptr, kItemInterface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
               gpointer self) { static_cast<HostPeer*>(self)->m_signals.emplace_back(signal); },
            this, nullptr);
    }

    ~HostPeer() {
        g_dbus_connection_signal_unsubscribe(m_connection, m_subscription);
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }

    HostPeer(const HostPeer&) = delete;
    HostPeer& operator=(const HostPeer&) = delete;

    // The reply, or nullopt with the error message in last_error().
    std::optional<GVariant*> call(const std::string& path, const char* interface, const char* method,
                                  GVariant* parameters) {
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } pending;
        g_dbus_connection_call(
            m_connection, m_item.c_str(), path.c_str(), interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto& p = *static_cast<Pending*>(data);
                GError* error = nullptr;
                p.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error != nullptr) {
                    p.error = error->message;
                    g_error_free(error);
                }
                p.done = true;
            },
            &pending);
        EXPECT_TRUE(iterate_until([&] { return pending.done; }));
        m_last_error = pending.error;
        if (pending.reply == nullptr) {
            return std::nullopt;
        }
        return pending.reply;
    }

    // A property of the item; the caller owns the value.
    GVariant* property(const std::string& path, const char* name) {
        auto reply =
            call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, name));
        if (!reply) {
            ADD_FAILURE() << "Get " << name << ": " << m_last_error;
            return nullptr;
        }
        GVariant* value = nullptr;
        g_variant_get(*reply, "(v)", &value);
        g_variant_unref(*reply);
        return value;
    }

    std::string tooltip_title(const std::string& path) {
        GVariant* tooltip = property(path, "ToolTip");
        if (tooltip == nullptr) {
            return "<none>";
        }
        const gchar* title = nullptr;
        g_variant_get_child(tooltip, 2, "&s", &title);
        std::string text(title);
        g_variant_unref(tooltip);
        return text;
    }

    const std::vector<std::string>& signals() const { return m_signals; }
    const std::string& last_error() const { return m_last_error; }

private:
    GDBusConnection* m_connection;
    std::string m_item;
    guint m_subscription = 0;
    std::vector<std::string> m_signals;
    std::string m_last_error;
};

// Two pixels whose channels all differ, so a swapped byte order shows.
const std::vector<std::uint8_t> kTwoPixels = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

struct Recorded {
    std::vector<std::string> menu;
    std::vector<IconEvent> icon;
    std::vector<bool> host;
};

TrayOptions options(Recorded& recorded) {
    TrayOptions o;
    o.id = "main";
    o.item_id = "com.tessalune.app";
    o.title = "Tessalune";
    o.icons = {{2, 1, kTwoPixels}};
    o.icon_name = "tessalune-icon-that-no-theme-has";
    o.tooltip = "Tessalune";
    o.menu = {{"show", "Show Tessalune"}, {"quit", "Quit"}};
    o.on_menu_event = [&recorded](std::string_view id) { recorded.menu.emplace_back(id); };
    o.on_icon_event = [&recorded](IconEvent event) { recorded.icon.push_back(event); };
    o.on_host_changed = [&recorded](bool shown) { recorded.host.push_back(shown); };
    return o;
}

class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || !gtk_init_check(nullptr, nullptr)) {
            TESSALUNE_PEER_MISSING("needs a display and a private session bus (run under with_display.sh)");
        }
        m_session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(m_session, nullptr);
    }

    void TearDown() override {
        if (m_session != nullptr) {
            g_object_unref(m_session);
        }
    }

    std::unique_ptr<TrayIcon> make_icon() {
        auto icon = TrayIcon::create(m_session, options(m_recorded));
        EXPECT_TRUE(icon.has_value()) << icon.error();
        return icon ? std::move(*icon) : nullptr;
    }

    std::string session_name() const { return g_dbus_connection_get_unique_name(m_session); }

    GDBusConnection* m_session = nullptr;
    Recorded m_recorded;
};

TEST_F(TrayIconTest, RegistersWhenAWatcherAppearsAndAgainAfterItRestarts) {
    tessalune::testing::LogCapture log;
    // No watcher yet: the icon exists, nothing shows it, and nothing is reported.
    auto icon = make_icon();
    ASSERT_NE(icon, nullptr);
    iterate_until([] { return false; }, 200ms);
    EXPECT_TRUE(log.lines().empty());

    auto watcher = std::make_unique<WatcherPeer>();
    ASSERT_TRUE(iterate_until([&] { return !watcher->registrations().empty(); }));
    EXPECT_EQ(watcher->registrations()[0].service, "/StatusNotifierItem/main");
    EXPECT_EQ(watcher->registrations()[0].sender, session_name());

    // A panel restart: the old watcher goes away and a new one takes the name.
    watcher.reset();
    watcher = std::make_unique<WatcherPeer>();
    ASSERT_TRUE(iterate_until([&] { return !watcher->registrations().empty(); }));
    EXPECT_EQ(watcher->registrations()[0].service, "/StatusNotifierItem/main");
    EXPECT_EQ(watcher->registrations().size(), 1U);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(TrayIconTest, KnowsWhetherAHostShowsTheIcon) {
    auto icon = make_icon();
    ASSERT_NE(icon, nullptr);
    // No watcher on the bus: known at once that nothing shows the icon.
    ASSERT_TRUE(iterate_until([&] { return !m_recorded.host.empty(); }));
    EXPECT_EQ(m_recorded.host, std::vector<bool>{false});
    EXPECT_FALSE(icon->host_present());

    // A watcher alone is no tray: the icon registers and asks, and the answer changes nothing.
    auto watcher = std::make_unique<WatcherPeer>(WatcherPeer::Host::Later);
    std::vector<bool> host_when_told;
    icon.reset();
    auto with_host = options(m_recorded);
    with_host.on_host_changed = [&](bool shown) {
        m_recorded.host.push_back(shown);
        host_when_told.push_back(watcher && watcher->host());
    };
    m_recorded.host.clear();
    auto created = TrayIcon::create(m_session, std::move(with_host));
    ASSERT_TRUE(created.has_value()) << created.error();
    icon = std::move(*created);
    ASSERT_TRUE(iterate_until([&] { return !m_recorded.host.empty(); }));
    EXPECT_EQ(m_recorded.host, std::vector<bool>{false});
    EXPECT_FALSE(icon->host_present());
    EXPECT_FALSE(watcher->registrations().empty());

    // The host comes: told once it is there, and only then.
    watcher->register_host();
    ASSERT_TRUE(iterate_until([&] { return icon->host_present(); }));
    EXPECT_EQ(m_recorded.host, (std::vector<bool>{false, true}));
    EXPECT_EQ(host_when_told, (std::vector<bool>{false, true}));
    m_recorded.host = {true};

    // The panel quits: the watcher's name goes, and with it the host.
    watcher.reset();
    ASSERT_TRUE(iterate_until([&] { return !icon->host_present(); }));
    EXPECT_EQ(m_recorded.host, (std::vector<bool>{true, false}));

    // A panel that starts with its host in place.
    watcher = std::make_unique<WatcherPeer>();
    ASSERT_TRUE(iterate_until([&] { return icon->host_present(); }));
    EXPECT_EQ(m_recorded.host, (std::vector<bool>{true, false, true}));
}

TEST_F(TrayIconTest, ExportsTheItemPropertiesAndTheTooltipFollowsEveryChange) {
    auto icon = make_icon();
    ASSERT_NE(icon, nullptr);
    HostPeer host(session_name());
    const auto path = icon->object_path();

    auto text = [&](const char* name) {
        GVariant* value = host.property(path, name);
        if (value == nullptr) {
            return std::string("<none>");
        }
        g_autofree gchar* printed = g_variant_print(value, TRUE);
        g_variant_unref(value);
        return std::string(printed);
    };
    EXPECT_EQ(text("Id"), "'com.tessalune.app'");
    EXPECT_EQ(text("Title"), "'Tessalune'");
    EXPECT_EQ(text("Category"), "'ApplicationStatus'");
    EXPECT_EQ(text("Status"), "'Active'");
    EXPECT_EQ(text("ItemIsMenu"), "false");
    EXPECT_EQ(text("Menu"), "objectpath '/StatusNotifierItem/main/Menu'");
    // A name the icon theme does not have is not advertised: hosts would draw nothing.
    EXPECT_EQ(text("IconName"), "''");
    // ARGB32 in network byte order: alpha first, then red, green, blue.
    EXPECT_EQ(text("IconPixmap"), "[(2, 1, [byte 0x44, 0x11, 0x22, 0x33, 0x88, 0x55, 0x66, 0x77])]");
    EXPECT_EQ(host.tooltip_title(path), "Tessalune");

    for (const char* tooltip :
         {"Tessalune \u2014 1 unread message", "Tessalune \u2014 4294967295 unread messages", "Tessalune"}) {
        const auto before = host.signals().size();
        icon->set_tooltip(tooltip);
        EXPECT_EQ(icon->tooltip(), tooltip);
        ASSERT_TRUE(iterate_until([&] { return host.signals().size() > before; }));
        EXPECT_EQ(host.signals().back(), "NewToolTip");
        EXPECT_EQ(host.tooltip_title(path), tooltip);
    }
}

// An interface's members, a line each with its types, sorted: what a host can see of it.
std::vector<std::string> surface(const GDBusInterfaceInfo* interface) {
    auto types = [](GDBusArgInfo** args) {
        std::string signature;
        for (auto** arg = args; arg != nullptr && *arg != nullptr; ++arg) {
            signature += (*arg)->signature;
        }
        return signature;
    };
    std::vector<std::string> lines;
    for (auto** method = interface->methods; method != nullptr && *method != nullptr; ++method) {
        lines.push_back(std::string("method ") + (*method)->name + "(" + types((*method)->in_args) +
                        ") -> (" + types((*method)->out_args) + ")");
    }
    for (auto** signal = interface->signals; signal != nullptr && *signal != nullptr; ++signal) {
        lines.push_back(std::string("signal ") + (*signal)->name + "(" + types((*signal)->args) + ")");
    }
    for (auto** property = interface->properties; property != nullptr && *property != nullptr; ++property) {
        const bool writable = ((*property)->flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE) != 0;
        lines.push_back(std::string("property ") + (*property)->name + " " + (*property)->signature +
                        (writable ? " readwrite" : " read"));
    }
    std::ranges::sort(lines);
    return lines;
}

// What a host finds on the bus is the interface the description in the source tree gives: the
// embedded copy the item is exported from cannot drift from the file the tests and the peers read.
TEST_F(TrayIconTest, TheLiveItemIsTheInterfaceItsDescriptionGives) {
    auto icon = make_icon();
    ASSERT_NE(icon, nullptr);
    HostPeer host(session_name());
    auto reply = host.call(icon->object_path(), "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    ASSERT_TRUE(reply) << host.last_error();
    const gchar* live_xml = nullptr;
    g_variant_get(*reply, "(&s)", &live_xml);
    GDBusNodeInfo* live = g_dbus_node_info_new_for_xml(live_xml, nullptr);
    g_variant_unref(*reply);
    GDBusNodeInfo* described = g_dbus_node_info_new_for_xml(
        interface_xml("shell/tray/dbus/org.kde.StatusNotifierItem.xml").c_str(), nullptr);
    ASSERT_NE(live, nullptr);
    ASSERT_NE(described, nullptr);
    const auto* exported = g_dbus_node_info_lookup_interface(live, kItemInterface);
    ASSERT_NE(exported, nullptr);
    const auto expected = surface(g_dbus_node_info_lookup_interface(described, kItemInterface));
    EXPECT_EQ(surface(exported), expected);
    // A few members hosts rely on, so an empty description cannot pass.
    for (const char* member :
         {"method Activate(ii) -> ()", "property ToolTip (sa(iiay)ss) read", "signal NewStatus(s)"}) {
        EXPECT_NE(std::ranges::find(expected, member), expected.end()) << member;
    }
    g_dbus_node_info_unref(live);
    g_dbus_node_info_unref(described);
}

// The sizes of an a(iiay) value, each checked to carry width x height ARGB32 pixels.
std::vector<int> pixmap_sizes(GVariant* pixmaps) {
    std::vector<int> sizes;
    GVariantIter iter;
    g_variant_iter_init(&iter, pixmaps);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
        EXPECT_EQ(width, height);
        EXPECT_EQ(g_variant_n_children(bytes), static_cast<gsize>(width) * static_cast<gsize>(height) * 4);
        sizes.push_back(width);
        g_variant_unref(bytes);
    }
    return sizes;
}

TEST_F(TrayIconTest, CarriesTheIconAtEveryPanelSizeAndShowsUnreadByItsStatus) {
    auto with_images = options(m_recorded);
    with_images.icons.assign(tessalune::shell::tray::kTrayIconImages.begin(),
                             tessalune::shell::tray::kTrayIconImages.end());
    with_images.attention_icons.assign(tessalune::shell::tray::kTrayAttentionImages.begin(),
                                       tessalune::shell::tray::kTrayAttentionImages.end());
    auto created = TrayIcon::create(m_session, std::move(with_images));
    ASSERT_TRUE(created.has_value()) << created.error();
    auto icon = std::move(*created);
    HostPeer host(session_name());
    const auto path = icon->object_path();
    const std::vector<int> kSizes{16, 22, 24, 32, 48, 64};

    GVariant* plain = host.property(path, "IconPixmap");
    GVariant* attention = host.property(path, "AttentionIconPixmap");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(attention, nullptr);
    EXPECT_EQ(pixmap_sizes(plain), kSizes);
    EXPECT_EQ(pixmap_sizes(attention), kSizes);
    // The attention image is the icon with the unread dot: the same size, other pixels.
    for (gsize i = 0; i < kSizes.size(); ++i) {
        GVariant* a = g_variant_get_child_value(plain, i);
        GVariant* b = g_variant_get_child_value(attention, i);
        EXPECT_FALSE(g_variant_equal(a, b)) << "size " << kSizes[i];
        g_variant_unref(a);
        g_variant_unref(b);
    }
    g_variant_unref(plain);
    g_variant_unref(attention);

    auto status = [&] {
        GVariant* value = host.property(path, "Status");
        std::string text = value != nullptr ? g_variant_get_string(value, nullptr) : "<none>";
        if (value != nullptr) {
            g_variant_unref(value);
        }
        return text;
    };
    auto signals_since = [&](std::size_t before, std::size_t count) {
        EXPECT_TRUE(iterate_until([&] { return host.signals().size() >= before + count; }));
        return std::vector<std::string>(host.signals().begin() + static_cast<std::ptrdiff_t>(before),
                                        host.signals().end());
    };
    EXPECT_EQ(status(), "Active");
    auto before = host.signals().size();
    icon->set_attention(true);
    EXPECT_EQ(status(), "NeedsAttention");
    // No change, so hosts are not told again: the next signal is the tooltip's.
    icon->set_attention(true);
    icon->set_tooltip("Tessalune \u2014 3 unread messages");
    EXPECT_EQ(signals_since(before, 3),
              (std::vector<std::string>{"NewAttentionIcon", "NewStatus", "NewToolTip"}));
    before = host.signals().size();
    icon->set_attention(false);
    EXPECT_EQ(status(), "Active");
    EXPECT_EQ(signals_since(before, 2), (std::vector<std::string>{"NewAttentionIcon", "NewStatus"}));
}

TEST_F(TrayIconTest, ClicksOnTheIconReachTheHandlerAsTheyCame) {
    auto icon = make_icon();
    ASSERT_NE(icon, nullptr);
    HostPeer host(session_name());
    const auto path = icon->object_path();
    ASSERT_TRUE(host.call(path, kItemInterface, "Activate", g_variant_new("(ii)", 10, 20)));
    ASSERT_TRUE(host.call(path, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 10, 20)));
    ASSERT_TRUE(host.call(path, kItemInterface, "Scroll", g_variant_new("(is)", 120, "vertical")));
    ASSERT_TRUE(host.call(path, kItemInterface, "ContextMenu", g_variant_new("(ii)", 10, 20)));
    EXPECT_EQ(m_recorded.icon, (std::vector<IconEvent>{IconEvent::LeftClick, IconEvent::MiddleClick,
                                                       IconEvent::Scroll, IconEvent::ContextMenu}));
    // The interface is checked before any handler runs.
    EXPECT_FALSE(host.call(path, kItemInterface, "Activate", g_variant_new("(s)", "x")));
    EXPECT_EQ(m_recorded.icon.size(), 4U);
}

TEST_F(TrayIconTest, MenuHasTwoLabelledItemsAndClicksReportTheirIds) {
    auto icon = make_icon();
    ASSERT_NE(icon, nullptr);
    HostPeer host(session_name());
    const auto menu = icon->menu_path();

    // The menu server reaches the bus on its own, shortly after the icon is made.
    GVariant* layout = nullptr;
    ASSERT_TRUE(iterate_until([&] {
        auto reply = host.call(menu, kMenuInterface, "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        layout = reply.value_or(nullptr);
        return layout != nullptr;
    })) << host.last_error();

    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    ASSERT_EQ(g_variant_n_children(children), 2U);
    std::vector<gint32> ids;
    std::vector<std::string> labels;
    for (gsize i = 0; i < 2; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* properties = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grandchildren);
        ids.push_back(id);
        GVariantDict dict;
        g_variant_dict_init(&dict, properties);
        const gchar* label = nullptr;
        EXPECT_TRUE(g_variant_dict_lookup(&dict, "label", "&s", &label));
        labels.emplace_back(label != nullptr ? label : "");
        const gchar* type = nullptr;
        if (g_variant_dict_lookup(&dict, "type", "&s", &type)) {
            EXPECT_STRNE(type, "separator");
        }
        EXPECT_FALSE(g_variant_dict_contains(&dict, "shortcut"));
        gboolean enabled = TRUE;
        g_variant_dict_lookup(&dict, "enabled", "b", &enabled);
        EXPECT_TRUE(enabled);
        EXPECT_EQ(g_variant_n_children(grandchildren), 0U);
        g_variant_dict_clear(&dict);
        g_variant_unref(grandchildren);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    EXPECT_EQ(labels, (std::vector<std::string>{"Show Tessalune", "Quit"}));

    for (gint32 id : ids) {
        ASSERT_TRUE(host.call(menu, kMenuInterface, "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U)))
            << host.last_error();
    }
    ASSERT_TRUE(iterate_until([&] { return m_recorded.menu.size() == 2; }));
    EXPECT_EQ(m_recorded.menu, (std::vector<std::string>{"show", "quit"}));
}

TEST(TrayIconWithoutBus, KeepsItsTooltipAndRefusesAMalformedImage) {
    if (!gtk_init_check(nullptr, nullptr)) {
        TESSALUNE_PEER_MISSING("needs a display");
    }
    Recorded recorded;
    auto icon = TrayIcon::create(nullptr, options(recorded));
    ASSERT_TRUE(icon.has_value()) << icon.error();
    // Without a session bus nothing can ever show the icon, and the owner is told so at once.
    EXPECT_EQ(recorded.host, std::vector<bool>{false});
    EXPECT_FALSE((*icon)->host_present());
    (*icon)->set_tooltip("Tessalune \u2014 2 unread messages");
    EXPECT_EQ((*icon)->tooltip(), "Tessalune \u2014 2 unread messages");

    auto malformed = options(recorded);
    malformed.icons[0].width = 3; // more pixels than there are bytes
    auto refused = TrayIcon::create(nullptr, std::move(malformed));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the image of tray icon \"main\" is malformed");
}

} // namespace
