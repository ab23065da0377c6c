#include "shell/preferences_window.hpp"

#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "support/callback_guard.hpp"
#include "support/i18n.hpp"

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <memory>
#include <utility>

namespace tessalune::shell {

namespace {

using i18n::tr;
using settings::HardwareAcceleration;
using settings::NotificationContent;
using settings::ProxyMode;
using settings::ProxyType;

// The label under a control's row where a failed save shows.
constexpr const char* kSaveErrorKey = "tessalune-save-error";

constexpr std::array kContentChoices{NotificationContent::SenderAndMessage, NotificationContent::SenderOnly,
                                     NotificationContent::Nothing};
constexpr std::array kProxyModes{ProxyMode::Desktop, ProxyMode::None, ProxyMode::Manual};
constexpr std::array kProxyTypes{ProxyType::Http, ProxyType::Socks5};

template <typename Enum, std::size_t N>
int index_of(const std::array<Enum, N>& choices, Enum value) {
    const auto it = std::find(choices.begin(), choices.end(), value);
    return it == choices.end() ? 0 : static_cast<int>(it - choices.begin());
}

template <typename Enum, std::size_t N>
Enum choice_at(const std::array<Enum, N>& choices, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < N ? choices[static_cast<std::size_t>(index)]
                                                             : choices.front();
}

GtkWidget* heading(const char* text) {
    auto* label = gtk_label_new(text);
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_margin_top(label, 18);
    gtk_widget_set_margin_bottom(label, 6);
    return label;
}

struct AccessibleName {
    const char* name;
    const char* description;
};

void set_accessible_name(GtkWidget* widget, const AccessibleName& naming) {
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    atk_object_set_name(accessible, naming.name);
    if (naming.description != nullptr) {
        atk_object_set_description(accessible, naming.description);
    }
}

// The buttons among a widget's internal descendants.
void name_inner_buttons(GtkWidget* widget, gpointer naming) {
    if (GTK_IS_BUTTON(widget)) {
        set_accessible_name(widget, *static_cast<const AccessibleName*>(naming));
    } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), name_inner_buttons, naming);
    }
}

// A drop-down's keyboard focus is on a button inside it (in a box of its internal children),
// which screen readers announce on its own: it carries the same name and description.
void name_for_screen_readers(GtkWidget* control, const char* name, const char* description) {
    AccessibleName naming{name, description};
    set_accessible_name(control, naming);
    if (GTK_IS_COMBO_BOX(control)) {
        gtk_container_forall(GTK_CONTAINER(control), name_inner_buttons, &naming);
    }
}

// One row of a section: the title (with its mnemonic, which reaches the control), a dimmed
// explanation under it, and the control on the right.
GtkWidget* row(GtkWidget* list, const char* title, const char* explanation, GtkWidget* control) {
    auto* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    auto* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_hexpand(texts, TRUE);
    gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
    auto* title_label = gtk_label_new_with_mnemonic(title);
    gtk_label_set_mnemonic_widget(GTK_LABEL(title_label), control);
    gtk_label_set_xalign(GTK_LABEL(title_label), 0);
    gtk_box_pack_start(GTK_BOX(texts), title_label, FALSE, FALSE, 0);
    // A screen reader names a control by its accessible name, which a switch, a spin button or
    // an entry does not take from its mnemonic label, and which a drop-down takes from its
    // current value: each is named after its row's title (without the mnemonic's underscore),
    // and described by the row's explanation.
    name_for_screen_readers(control, gtk_label_get_text(GTK_LABEL(title_label)), explanation);
    if (explanation != nullptr) {
        auto* detail = gtk_label_new(explanation);
        gtk_label_set_xalign(GTK_LABEL(detail), 0);
        gtk_label_set_line_wrap(GTK_LABEL(detail), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(detail), 50);
        gtk_style_context_add_class(gtk_widget_get_style_context(detail), "dim-label");
        gtk_box_pack_start(GTK_BOX(texts), detail, FALSE, FALSE, 0);
    }
    // Where a failed save of this row's setting shows, until a save succeeds.
    auto* save_error = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(save_error), 0);
    gtk_label_set_line_wrap(GTK_LABEL(save_error), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(save_error), 50);
    gtk_style_context_add_class(gtk_widget_get_style_context(save_error), "error");
    gtk_widget_set_no_show_all(save_error, TRUE);
    gtk_box_pack_start(GTK_BOX(texts), save_error, FALSE, FALSE, 0);
    g_object_set_data(G_OBJECT(control), kSaveErrorKey, save_error);
    gtk_widget_set_valign(control, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(box), texts, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(box), control, FALSE, FALSE, 0);
    auto* list_row = gtk_list_box_row_new();
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(list_row), FALSE);
    // Tab goes from control to control; a row that took the focus itself would be a stop with
    // nothing to set. A list box row would still try to (and, unable, hold the focus where it
    // was), so its focus handler is replaced: it hands the focus on to its control. Up and Down:
    // see walk_with_arrows.
    gtk_widget_set_can_focus(list_row, FALSE);
    g_signal_connect(list_row, "focus",
                     G_CALLBACK(+[](GtkWidget* widget, GtkDirectionType direction, gpointer) {
                         g_signal_stop_emission_by_name(widget, "focus");
                         return guard_callback("The focus in the Preferences", gboolean{FALSE}, [&] {
                             return gtk_widget_child_focus(gtk_bin_get_child(GTK_BIN(widget)), direction);
                         });
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(list_row), box);
    gtk_container_add(GTK_CONTAINER(list), list_row);
    return list_row;
}

// A list box moves its cursor from row to row on Up and Down, which does nothing here, as its
// rows take no focus: the arrows move to the previous or next control instead, where the
// control itself has no use for them (a drop-down and a number keep theirs).
void walk_with_arrows(GtkListBox* list, GtkMovementStep step, gint count) {
    if (step != GTK_MOVEMENT_DISPLAY_LINES || count == 0) {
        return;
    }
    g_signal_stop_emission_by_name(list, "move-cursor");
    if (auto* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(list)); gtk_widget_is_toplevel(toplevel)) {
        gtk_widget_child_focus(toplevel, count > 0 ? GTK_DIR_TAB_FORWARD : GTK_DIR_TAB_BACKWARD);
    }
}

GtkWidget* section(GtkWidget* page, const char* title) {
    gtk_box_pack_start(GTK_BOX(page), heading(title), FALSE, FALSE, 0);
    auto* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    // The list is read as the section it is part of.
    atk_object_set_name(gtk_widget_get_accessible(list), title);
    g_signal_connect(
        list, "move-cursor", G_CALLBACK(+[](GtkListBox* box, GtkMovementStep step, gint count, gpointer) {
            guard_callback("Arrow keys in the Preferences", [&] { walk_with_arrows(box, step, count); });
        }),
        nullptr);
    gtk_style_context_add_class(gtk_widget_get_style_context(list), "frame");
    gtk_box_pack_start(GTK_BOX(page), list, FALSE, FALSE, 0);
    return list;
}

GtkWidget* drop_down(std::initializer_list<const char*> items) {
    auto* combo = gtk_combo_box_text_new();
    for (const char* item : items) {
        gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), item);
    }
    return combo;
}

} // namespace

struct PreferencesWindow::Widgets {
    GtkWidget* start_at_login = nullptr;
    GtkWidget* start_hidden = nullptr;
    GtkWidget* close_to_tray = nullptr;
    GtkWidget* notification_content = nullptr;
    GtkWidget* spelling = nullptr;
    GtkWidget* proxy_mode = nullptr;
    GtkWidget* proxy_type = nullptr;
    GtkWidget* proxy_host = nullptr;
    GtkWidget* proxy_port = nullptr;
    std::array<GtkWidget*, 3> manual_rows{};
    GtkWidget* acceleration = nullptr;
    GtkWidget* text_size = nullptr;
};

PreferencesWindow::PreferencesWindow(settings::SettingsStore& settings, PreferencesActions actions)
    : m_settings(settings), m_actions(std::move(actions)), m_widgets(std::make_unique<Widgets>()),
      m_alive(std::make_shared<PreferencesWindow*>(this)) {
    build();
}

PreferencesWindow::~PreferencesWindow() {
    if (m_window != nullptr) {
        // Destroyed at exit, the window hides without having been closed by the user.
        g_signal_handlers_disconnect_by_data(m_window, this);
        gtk_widget_destroy(GTK_WIDGET(m_window));
    }
}

void PreferencesWindow::present() {
    refresh();
    gtk_widget_show_all(GTK_WIDGET(m_window));
    gtk_window_present(m_window);
    // Opened from the keyboard or the tray, the user starts at the first setting, not at
    // whatever had the focus when the window was last closed.
    gtk_widget_grab_focus(m_widgets->start_at_login);
}

void PreferencesWindow::build() {
    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(m_window, tr("Preferences"));
    gtk_window_set_default_size(m_window, 560, 640);
    gtk_window_set_icon_name(m_window, "tessalune");
    auto* header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), tr("Preferences"));
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    gtk_window_set_titlebar(m_window, header);
    // Closing hides the one instance; the next present() shows it again.
    g_signal_connect(m_window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    // Escape closes the window as its close button does, seen before the focused control: a
    // drop-down's open list is a window of its own and keeps its Escape.
    g_signal_connect(m_window, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* window, GdkEventKey* event, gpointer) {
                         return guard_callback("A key in the Preferences", gboolean{FALSE}, [&] {
                             const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
                             if (event->keyval != GDK_KEY_Escape || modifiers != 0) {
                                 return gboolean{FALSE};
                             }
                             gtk_window_close(GTK_WINDOW(window));
                             return gboolean{TRUE};
                         });
                     }),
                     nullptr);
    g_signal_connect(m_window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         guard_callback("The Preferences closed", [&] {
                             auto& preferences = *static_cast<PreferencesWindow*>(self);
                             if (preferences.m_actions.closed) {
                                 preferences.m_actions.closed();
                             }
                         });
                     }),
                     this);

    auto* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    auto* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_margin_start(page, 24);
    gtk_widget_set_margin_end(page, 24);
    gtk_widget_set_margin_bottom(page, 24);
    gtk_container_add(GTK_CONTAINER(scrolled), page);
    gtk_container_add(GTK_CONTAINER(m_window), scrolled);
    auto& w = *m_widgets;

    auto* startup = section(page, tr("Start-up"));
    w.start_at_login = gtk_switch_new();
    row(startup, tr("_Start at login"), tr("Tessalune starts when you log in."), w.start_at_login);
    w.start_hidden = gtk_switch_new();
    row(startup, tr("Start _hidden in the tray"),
        tr("At login the window stays in the tray. Without a tray the window shows."), w.start_hidden);

    auto* window = section(page, tr("Window"));
    w.close_to_tray = gtk_switch_new();
    row(window, tr("_Close to the tray"), tr("Closing the window keeps Tessalune running in the tray."),
        w.close_to_tray);
    w.text_size = gtk_spin_button_new_with_range(settings::kMinTextSize, settings::kMaxTextSize, 10);
    gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(w.text_size), TRUE);
    row(window, tr("_Text size"), tr("Per cent of the normal size, from 80 to 200."), w.text_size);

    auto* notifications = section(page, tr("Notifications"));
    w.notification_content =
        drop_down({tr("Sender and message"), tr("Sender only"), tr("Nothing but “New message”")});
    row(notifications, tr("_Notifications show"),
        tr("What is withheld never reaches the desktop, its lock screen or its history."),
        w.notification_content);

    auto* spelling = section(page, tr("Spelling"));
    w.spelling = gtk_combo_box_text_new();
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(w.spelling), "", tr("The system's language"));
    if (m_actions.dictionaries) {
        asio::post(runtime::Runtime::global().blocking_executor(runtime::BlockingClass::FileIo),
                   [alive = std::weak_ptr(m_alive), scan = m_actions.dictionaries] {
                       auto dictionaries = scan();
                       runtime::run_on_main(
                           alive, [dictionaries = std::move(dictionaries)](PreferencesWindow* self) {
                               self->fill_dictionaries(dictionaries);
                           });
                   });
    }
    row(spelling, tr("Spelling _language"), tr("Chosen among the installed dictionaries."), w.spelling);

    auto* network = section(page, tr("Network"));
    w.proxy_mode = drop_down({tr("The desktop's settings"), tr("None"), tr("Manual")});
    row(network, tr("_Proxy"), tr("For the page and for Tessalune's own connections."), w.proxy_mode);
    w.proxy_type = drop_down({"HTTP", "SOCKS5"});
    w.manual_rows[0] = row(network, tr("Proxy t_ype"), nullptr, w.proxy_type);
    w.proxy_host = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(w.proxy_host), "proxy.example.org");
    w.manual_rows[1] = row(network, tr("Proxy h_ost"), nullptr, w.proxy_host);
    w.proxy_port = gtk_spin_button_new_with_range(1, 65535, 1);
    gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(w.proxy_port), TRUE);
    w.manual_rows[2] = row(network, tr("Proxy po_rt"), nullptr, w.proxy_port);

    auto* performance = section(page, tr("Performance"));
    w.acceleration = gtk_switch_new();
    row(performance, tr("Hardware _acceleration"),
        tr("Turn it off when the graphics driver misbehaves. Applies the next time Tessalune starts."),
        w.acceleration);

    refresh();

    auto on_switch = +[](GtkSwitch* control, gboolean state, gpointer self) -> gboolean {
        return guard_callback("A Preferences switch", gboolean{FALSE}, [&] {
            auto& preferences = *static_cast<PreferencesWindow*>(self);
            if (preferences.m_refreshing) {
                return gboolean{FALSE};
            }
            const bool on = state != FALSE;
            auto& widgets = *preferences.m_widgets;
            auto* widget = GTK_WIDGET(control);
            if (widget == widgets.start_at_login) {
                // The switch follows what the autostart service says afterwards.
                // The answer may come after the window is gone: it holds its own reference.
                std::shared_ptr<GtkSwitch> held(GTK_SWITCH(g_object_ref(control)), g_object_unref);
                preferences.m_actions.set_start_at_login(on, [held, &preferences](bool enabled) {
                    const bool was_refreshing = std::exchange(preferences.m_refreshing, true);
                    gtk_switch_set_active(held.get(), enabled ? TRUE : FALSE);
                    gtk_switch_set_state(held.get(), enabled ? TRUE : FALSE);
                    preferences.m_refreshing = was_refreshing;
                });
                return gboolean{TRUE};
            }
            if (widget == widgets.start_hidden) {
                preferences.save(widget, [on](auto& store) { return store.set_start_hidden_at_login(on); });
            } else if (widget == widgets.close_to_tray) {
                preferences.save(widget, [on](auto& store) { return store.set_close_to_tray(on); });
                preferences.m_actions.close_to_tray_changed(on);
            } else if (widget == widgets.acceleration) {
                const auto acceleration = on ? HardwareAcceleration::Automatic : HardwareAcceleration::Off;
                preferences.save(widget, [acceleration](auto& store) {
                    return store.set_hardware_acceleration(acceleration);
                });
            }
            return gboolean{FALSE};
        });
    };
    for (auto* control : {w.start_at_login, w.start_hidden, w.close_to_tray, w.acceleration}) {
        g_signal_connect(control, "state-set", G_CALLBACK(on_switch), this);
    }

    // Drop-downs, numbers and the host field: one handler, told apart by the widget.
    auto on_changed = +[](GtkWidget* widget, gpointer self) {
        guard_callback("A Preferences change", [&] {
            auto& preferences = *static_cast<PreferencesWindow*>(self);
            if (!preferences.m_refreshing) {
                preferences.changed(widget);
            }
        });
    };
    for (auto* control : {w.notification_content, w.spelling, w.proxy_mode, w.proxy_type}) {
        g_signal_connect(control, "changed", G_CALLBACK(on_changed), this);
    }
    // The host is saved, and the page's traffic sent there, when the user is done with it: on
    // Enter or on leaving the field, never with each key (the engine would get every half-typed
    // name).
    g_signal_connect(w.proxy_host, "activate", G_CALLBACK(on_changed), this);
    g_signal_connect(w.proxy_host, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                         guard_callback("Leaving the proxy host", [&] {
                             auto& preferences = *static_cast<PreferencesWindow*>(self);
                             if (!preferences.m_refreshing) {
                                 preferences.changed(widget);
                             }
                         });
                         return FALSE;
                     }),
                     this);
    for (auto* control : {w.text_size, w.proxy_port}) {
        g_signal_connect(control, "value-changed", G_CALLBACK(on_changed), this);
    }
}

void PreferencesWindow::refresh() {
    m_refreshing = true;
    auto& w = *m_widgets;
    if (m_actions.start_at_login) {
        m_actions.start_at_login([alive = std::weak_ptr(m_alive)](bool enabled) {
            const auto self = alive.lock();
            if (!self) {
                return;
            }
            auto& preferences = **self;
            const bool was_refreshing = std::exchange(preferences.m_refreshing, true);
            auto* control = GTK_SWITCH(preferences.m_widgets->start_at_login);
            gtk_switch_set_active(control, enabled ? TRUE : FALSE);
            gtk_switch_set_state(control, enabled ? TRUE : FALSE);
            preferences.m_refreshing = was_refreshing;
        });
    }
    gtk_switch_set_active(GTK_SWITCH(w.start_hidden), m_settings.start_hidden_at_login() ? TRUE : FALSE);
    gtk_switch_set_active(GTK_SWITCH(w.close_to_tray), m_settings.close_to_tray() ? TRUE : FALSE);
    gtk_switch_set_active(GTK_SWITCH(w.acceleration),
                          m_settings.hardware_acceleration() == HardwareAcceleration::Automatic ? TRUE
                                                                                                : FALSE);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(w.text_size), m_settings.text_size());
    gtk_combo_box_set_active(GTK_COMBO_BOX(w.notification_content),
                             index_of(kContentChoices, m_settings.notification_content()));
    const auto languages = m_settings.spelling_languages();
    const std::string language = languages.empty() ? std::string() : languages.front();
    if (gtk_combo_box_set_active_id(GTK_COMBO_BOX(w.spelling), language.c_str()) == FALSE) {
        // A dictionary that is no longer installed: listed as it is, so the choice stays visible.
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(w.spelling), language.c_str(), language.c_str());
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(w.spelling), language.c_str());
    }
    const auto proxy = m_settings.proxy();
    gtk_combo_box_set_active(GTK_COMBO_BOX(w.proxy_mode), index_of(kProxyModes, proxy.mode));
    gtk_combo_box_set_active(GTK_COMBO_BOX(w.proxy_type), index_of(kProxyTypes, proxy.type));
    gtk_entry_set_text(GTK_ENTRY(w.proxy_host), proxy.host.c_str());
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(w.proxy_port), proxy.port == 0 ? 8080 : proxy.port);
    for (auto* manual : w.manual_rows) {
        gtk_widget_set_sensitive(manual, proxy.mode == ProxyMode::Manual ? TRUE : FALSE);
    }
    m_refreshing = false;
}

void PreferencesWindow::changed(GtkWidget* widget) {
    auto& w = *m_widgets;
    if (widget == w.notification_content) {
        const auto content = choice_at(kContentChoices, gtk_combo_box_get_active(GTK_COMBO_BOX(widget)));
        save(widget, [content](auto& store) { return store.set_notification_content(content); });
    } else if (widget == w.spelling) {
        const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(widget));
        std::vector<std::string> languages;
        if (id != nullptr && id[0] != '\0') {
            languages.emplace_back(id);
        }
        save(widget, [languages](auto& store) { return store.set_spelling_languages(languages); });
        m_actions.spelling_languages_changed(languages);
    } else if (widget == w.text_size) {
        const int percent = std::clamp(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(widget)),
                                       settings::kMinTextSize, settings::kMaxTextSize);
        save(widget, [percent](auto& store) { return store.set_text_size(percent); });
        m_actions.text_size_changed(percent);
    } else {
        save_proxy(widget);
    }
}

void PreferencesWindow::save_proxy(GtkWidget* control) {
    auto& w = *m_widgets;
    settings::ProxySetting proxy;
    proxy.mode = choice_at(kProxyModes, gtk_combo_box_get_active(GTK_COMBO_BOX(w.proxy_mode)));
    proxy.type = choice_at(kProxyTypes, gtk_combo_box_get_active(GTK_COMBO_BOX(w.proxy_type)));
    proxy.host = gtk_entry_get_text(GTK_ENTRY(w.proxy_host));
    proxy.port = static_cast<std::uint16_t>(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(w.proxy_port)));
    for (auto* manual : w.manual_rows) {
        gtk_widget_set_sensitive(manual, proxy.mode == ProxyMode::Manual ? TRUE : FALSE);
    }
    // Applied as the store reads it back once saved, so the page's traffic and the shell's own
    // follow one and the same value.
    save(
        control, [proxy](auto& store) { return store.set_proxy(proxy); },
        [this] {
            if (m_actions.proxy_changed) {
                m_actions.proxy_changed(m_settings.proxy());
            }
        });
}

void PreferencesWindow::save(GtkWidget* control, settings::SettingsStore::Change change,
                             std::function<void()> then) {
    m_settings.later(std::move(change), [alive = std::weak_ptr(m_alive), control, then = std::move(then)](
                                            const settings::SettingsStore::Result& result) {
        runtime::run_on_main(alive, [control, then, result](PreferencesWindow* self) {
            self->show_saved(control, result);
            if (then) {
                then();
            }
        });
    });
}

void PreferencesWindow::show_saved(GtkWidget* control, const settings::SettingsStore::Result& result) {
    auto* label = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(control), kSaveErrorKey));
    if (!result) {
        if (label != nullptr) {
            gtk_label_set_text(GTK_LABEL(label), i18n::tr_format("Not saved: {}", {result.error()}).c_str());
            gtk_widget_show(label);
        }
        return;
    }
    // The file is written whole: once one save succeeds, every earlier change is in it too.
    auto& w = *m_widgets;
    for (auto* each : {w.start_at_login, w.start_hidden, w.close_to_tray, w.notification_content, w.spelling,
                       w.proxy_mode, w.proxy_type, w.proxy_host, w.proxy_port, w.acceleration, w.text_size}) {
        if (auto* shown = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(each), kSaveErrorKey))) {
            gtk_widget_hide(shown);
        }
    }
}

void PreferencesWindow::fill_dictionaries(const std::vector<std::string>& dictionaries) {
    auto* combo = GTK_COMBO_BOX_TEXT(m_widgets->spelling);
    const bool was_refreshing = std::exchange(m_refreshing, true);
    const char* active = gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo));
    const std::string chosen = active != nullptr ? active : "";
    for (const auto& dictionary : dictionaries) {
        // The chosen one may be listed already (refresh() lists a choice it cannot find).
        if (dictionary != chosen) {
            gtk_combo_box_text_append(combo, dictionary.c_str(), dictionary.c_str());
        }
    }
    m_refreshing = was_refreshing;
}

} // namespace tessalune::shell
