/*
 * Holds the user's choices in one in-memory GLib key file and writes that file out whole when a
 * setter changes it. The constructor loads it; getters read it under m_mutex and replace a missing
 * or unusable value with a default. Setters hand an edit to update(), which applies it under the
 * same lock and ends in save_locked(). later() wraps a setter call as a job for the function given
 * to write_on(), and flush() waits for those jobs through a counter with its own mutex. Until
 * write_on() is called, such jobs run on the caller's thread.
 */
#include "settings/settings_store.hpp"

#include "config/profile.hpp"
#include "support/atomic_file.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/xdg.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <glib.h>
#include <utility>

namespace tessalune::settings {

namespace {

// Groups and keys of the file.
constexpr const char* kWindowGroup = "window";
// These strings are the format on disk. With one renamed, a value already saved under the old key
// reads as missing and its getter gives the default.
constexpr const char* kStartHiddenKey = "start_hidden_at_login";
constexpr const char* kCloseToTrayKey = "close_to_tray";
constexpr const char* kNotificationsGroup = "notifications";
constexpr const char* kContentKey = "content";
constexpr const char* kSpellingGroup = "spelling";
constexpr const char* kLanguagesKey = "languages";
constexpr const char* kNetworkGroup = "network";
constexpr const char* kProxyKey = "proxy";
constexpr const char* kProxyTypeKey = "proxy_type";
constexpr const char* kProxyHostKey = "proxy_host";
constexpr const char* kProxyPortKey = "proxy_port";
constexpr const char* kRenderingGroup = "rendering";
constexpr const char* kAccelerationKey = "hardware_acceleration";
constexpr const char* kViewGroup = "view";
constexpr const char* kTextSizeKey = "text_size";

// Each table serves both directions: name_of() turns a value into the word to save,
// KeyFile::choice() turns the word back. A new enumerator needs a row here, or it is saved under
// the first row's word. In all four tables the first row is also the default its getter falls back
// to.
constexpr std::array kNotificationContentNames{
    std::pair{NotificationContent::SenderAndMessage, std::string_view("sender_and_message")},
    std::pair{NotificationContent::SenderOnly, std::string_view("sender_only")},
    std::pair{NotificationContent::Nothing, std::string_view("nothing")},
};
constexpr std::array kProxyModeNames{
    std::pair{ProxyMode::Desktop, std::string_view("desktop")},
    std::pair{ProxyMode::None, std::string_view("none")},
    std::pair{ProxyMode::Manual, std::string_view("manual")},
};
constexpr std::array kProxyTypeNames{
    std::pair{ProxyType::Http, std::string_view("http")},
    std::pair{ProxyType::Socks5, std::string_view("socks5")},
};
constexpr std::array kAccelerationNames{
    std::pair{HardwareAcceleration::Automatic, std::string_view("automatic")},
    std::pair{HardwareAcceleration::Off, std::string_view("off")},
};

template <typename Enum, std::size_t N>
std::string_view name_of(const std::array<std::pair<Enum, std::string_view>, N>& names, Enum value) {
    for (const auto& [candidate, name] : names) {
        if (candidate == value) {
            return name;
        }
    }
    // Reached only by a value without a row; front() needs a table that is not empty.
    return names.front().second;
}

struct KeyFileDeleter {
    void operator()(GKeyFile* keys) const { g_key_file_free(keys); }
};

} // namespace

std::string_view to_string(NotificationContent value) {
    return name_of(kNotificationContentNames, value);
}
std::string_view to_string(ProxyMode value) {
    return name_of(kProxyModeNames, value);
}
std::string_view to_string(ProxyType value) {
    return name_of(kProxyTypeNames, value);
}
std::string_view to_string(HardwareAcceleration value) {
    return name_of(kAccelerationNames, value);
}

// A missing profile directory is passed on as nullopt, which instance() turns into an empty path,
// the sign for a store without a file.
std::optional<std::filesystem::path> default_settings_file() {
    auto directory = config::profile_directory(xdg::BaseDir::Config);
    if (!directory) {
        return std::nullopt;
    }
    // The same directory the page's $APPCONFIG scope names, where its write scope denies this file.
    return *directory / "settings.ini";
}

// Typed access to the GLib key file. It takes no lock itself: outside the constructor, callers
// must hold m_mutex. A new one is empty, so each read gives nullopt and the getters answer with
// their defaults.
struct SettingsStore::KeyFile {
    std::unique_ptr<GKeyFile, KeyFileDeleter> keys{g_key_file_new()};

    // GLib returns FALSE both for a stored false and for a failed read, so the error, not the
    // value, decides whether there is an answer.
    std::optional<bool> boolean(const char* group, const char* key) const {
        GError* raw = nullptr;
        const gboolean value = g_key_file_get_boolean(keys.get(), group, key, &raw);
        GErrorPtr error(raw);
        return error ? std::nullopt : std::optional<bool>(value != FALSE);
    }

    // An empty value is not a missing one: "proxy_host=" gives an empty string, an absent key
    // gives nullopt.
    std::optional<std::string> text(const char* group, const char* key) const {
        GCharPtr value(g_key_file_get_string(keys.get(), group, key, nullptr));
        return value ? std::optional<std::string>(value.get()) : std::nullopt;
    }

    // A failed read returns 0 like a stored 0, so again the error tells them apart. Ranges are
    // left to the getters.
    std::optional<int> integer(const char* group, const char* key) const {
        GError* raw = nullptr;
        const gint value = g_key_file_get_integer(keys.get(), group, key, &raw);
        GErrorPtr error(raw);
        return error ? std::nullopt : std::optional<int>(value);
    }

    // The match is exact, case included: "manual" gives ProxyMode::Manual, while "Manual" gives
    // nullopt just as an absent key does. The unknown word stays in the key file until a setter
    // replaces it.
    template <typename Enum, std::size_t N>
    std::optional<Enum> choice(const char* group, const char* key,
                               const std::array<std::pair<Enum, std::string_view>, N>& names) const {
        const auto value = text(group, key);
        if (!value) {
            return std::nullopt;
        }
        for (const auto& [candidate, name] : names) {
            if (name == *value) {
                return candidate;
            }
        }
        return std::nullopt;
    }

    void set_text(const char* group, const char* key, std::string_view value) {
        // A string_view need not end in a null character, which GLib's function relies on.
        const std::string copy(value);
        g_key_file_set_string(keys.get(), group, key, copy.c_str());
    }
};

// The changes handed to later() and not yet run, and where they run.
struct SettingsStore::Writes {
    // Guards pending and post. It is separate from m_mutex, which is held during disk writes, so
    // that queueing a change does not wait for a save.
    std::mutex mutex;
    std::condition_variable idle;
    // Counts a change from the call of later() until its job, the saved callback included, has
    // finished.
    std::size_t pending = 0;
    Post post;
};

SettingsStore::SettingsStore(std::filesystem::path file)
    : m_file(std::move(file)), m_writes(std::make_shared<Writes>()), m_keys(std::make_unique<KeyFile>()) {
    // An empty path means memory only: m_writable stays true and save_locked() reports success
    // without writing.
    if (m_file.empty()) {
        return;
    }
    GError* raw = nullptr;
    // The flag keeps comments in the file, which would otherwise be lost at the next save, since
    // the whole file is rewritten.
    const bool loaded = g_key_file_load_from_file(m_keys->keys.get(), m_file.c_str(),
                                                  G_KEY_FILE_KEEP_COMMENTS, &raw) != FALSE;
    GErrorPtr error(raw);
    // No file yet is the normal first run: the store starts empty and the first setter creates the
    // file.
    if (loaded || (error && g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT))) {
        return;
    }
    // A failed load may have left part of the file behind.
    m_keys = std::make_unique<KeyFile>();
    const std::string reason = error ? error->message : "unknown error";
    // Only a regular file that does not parse is ours to move aside; GLib reports anything else
    // in that place (a directory, a device) as unparsable too.
    std::error_code status_error;
    // The error_code overload makes a failed status check count as "not regular" instead of
    // throwing.
    const bool regular = std::filesystem::is_regular_file(m_file, status_error);
    if (error && error->domain == G_KEY_FILE_ERROR && regular) {
        auto aside = m_file;
        aside += ".corrupt";
        // A rename replaces a file already at the ".corrupt" path, so only the latest one is kept.
        // After it m_writable stays true and the next change creates a new settings file.
        if (std::rename(m_file.c_str(), aside.c_str()) == 0) {
            logging::warn(logging::Target::Desktop,
                          fmt::format("The settings file {} could not be read ({}); it was moved to {} and "
                                      "the settings start from their defaults",
                                      m_file.string(), reason, aside.string()));
            return;
        }
        logging::warn(logging::Target::Desktop,
                      fmt::format("The settings file {} could not be read ({}) nor moved aside ({}); the "
                                  "defaults apply and it is left unchanged",
                                  m_file.string(), reason, std::strerror(errno)));
    } else {
        logging::warn(logging::Target::Desktop,
                      fmt::format("The settings file {} could not be read ({}); the defaults apply and it "
                                  "is left unchanged",
                                  m_file.string(), reason));
    }
    // Reached when the file is still in place but its content is not in memory; saving would
    // destroy it. Nothing sets this back to true, so it holds for the life of the store.
    m_writable = false;
}

// Defined here because destroying the unique_ptr needs the complete KeyFile, which the header only
// declares.
SettingsStore::~SettingsStore() = default;

// Applies to calls of later() from now on; jobs already handed over stay where they went.
void SettingsStore::write_on(Post post) {
    const std::lock_guard lock(m_writes->mutex);
    m_writes->post = std::move(post);
}

void SettingsStore::later(Change change, Saved saved) {
    Post post;
    {
        const std::lock_guard lock(m_writes->mutex);
        // Copied so that post is called without the lock. The job takes the same mutex at its end,
        // and one run at once on this thread would otherwise deadlock.
        post = m_writes->post;
        // Counted before the job is handed over, so flush() cannot miss it and a fast job cannot
        // decrement first.
        ++m_writes->pending;
    }
    // The job shares ownership of Writes but holds the store by plain pointer, so the store must
    // outlive every job.
    auto job = [this, writes = m_writes, change = std::move(change), saved = std::move(saved)]() mutable {
        const auto result = change(*this);
        // Runs before the count drops: when flush() returns true, the callbacks have finished too.
        if (saved) {
            saved(result);
        }
        const std::lock_guard lock(writes->mutex);
        if (--writes->pending == 0) {
            writes->idle.notify_all();
        }
    };
    if (post) {
        post(std::move(job));
    } else {
        job();
    }
}

// Waiting releases the mutex so that jobs can count down. Changes queued meanwhile count as well
// and prolong the wait. Calling this on the thread that has to run the jobs would only use up the
// limit.
bool SettingsStore::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_writes->mutex);
    return m_writes->idle.wait_for(lock, limit, [&] { return m_writes->pending == 0; });
}

// The static is built once even if several threads arrive together; the first call reads the file
// on its own thread.
SettingsStore& SettingsStore::instance() {
    // Without a home directory the settings have no file; they still hold for this run.
    static SettingsStore store(default_settings_file().value_or(std::filesystem::path()));
    return store;
}

// Compares the serialized key file before and after the edit to see whether anything changed. The
// edit runs with m_mutex held, so it must work on the KeyFile it is given: calling a getter or
// setter of the store from it would deadlock.
template <typename Edit>
std::expected<void, std::string> SettingsStore::update(Edit&& edit) {
    const std::lock_guard lock(m_mutex);
    // A value set again unchanged (the page may set close to tray at every start) writes nothing.
    GCharPtr before(g_key_file_to_data(m_keys->keys.get(), nullptr, nullptr));
    std::forward<Edit>(edit)(*m_keys);
    GCharPtr after(g_key_file_to_data(m_keys->keys.get(), nullptr, nullptr));
    // The existence check writes a deleted file again even when the value is unchanged. With an
    // empty path it is false, and save_locked() then returns success.
    if (std::string_view(before.get()) == std::string_view(after.get()) && std::filesystem::exists(m_file)) {
        return {};
    }
    return save_locked();
}

// The caller must hold m_mutex, so that the data written matches one state of the keys and saves
// reach the disk in the order of the changes.
std::expected<void, std::string> SettingsStore::save_locked() {
    if (m_file.empty()) {
        return {};
    }
    // The edit has already been applied in memory, so the getters show the new value although the
    // caller receives an error.
    if (!m_writable) {
        return std::unexpected("the settings file " + m_file.string() +
                               " could not be read, so it is not replaced");
    }
    gsize length = 0;
    GCharPtr data(g_key_file_to_data(m_keys->keys.get(), &length, nullptr));
    // Mode 0600 lets only the user's own account read and write the file.
    auto written = write_file_atomically(m_file, std::string_view(data.get(), length), 0600);
    if (!written) {
        logging::warn(logging::Target::Desktop, fmt::format("The settings could not be written to {}: {}",
                                                            m_file.string(), written.error()));
    }
    return written;
}

bool SettingsStore::start_hidden_at_login() const {
    const std::lock_guard lock(m_mutex);
    return m_keys->boolean(kWindowGroup, kStartHiddenKey).value_or(false);
}

std::expected<void, std::string> SettingsStore::set_start_hidden_at_login(bool value) {
    return update([&](KeyFile& keys) {
        g_key_file_set_boolean(keys.keys.get(), kWindowGroup, kStartHiddenKey, value);
    });
}

bool SettingsStore::close_to_tray() const {
    const std::lock_guard lock(m_mutex);
    return m_keys->boolean(kWindowGroup, kCloseToTrayKey).value_or(true);
}

std::expected<void, std::string> SettingsStore::set_close_to_tray(bool value) {
    return update([&](KeyFile& keys) {
        g_key_file_set_boolean(keys.keys.get(), kWindowGroup, kCloseToTrayKey, value);
    });
}

NotificationContent SettingsStore::notification_content() const {
    const std::lock_guard lock(m_mutex);
    return m_keys->choice(kNotificationsGroup, kContentKey, kNotificationContentNames)
        .value_or(NotificationContent::SenderAndMessage);
}

std::expected<void, std::string> SettingsStore::set_notification_content(NotificationContent value) {
    return update([&](KeyFile& keys) { keys.set_text(kNotificationsGroup, kContentKey, to_string(value)); });
}

std::vector<std::string> SettingsStore::spelling_languages() const {
    const std::lock_guard lock(m_mutex);
    gsize count = 0;
    const GStrvPtr list(
        g_key_file_get_string_list(m_keys->keys.get(), kSpellingGroup, kLanguagesKey, &count, nullptr));
    char** raw = list.get();
    std::vector<std::string> languages;
    // GLib returns null for a missing key, which gives an empty list.
    for (gsize i = 0; raw != nullptr && i < count; ++i) {
        // Drops empty entries and repeats, keeping the first of each in order:
        // "en_GB;;de_DE;en_GB;" gives en_GB, de_DE.
        if (raw[i][0] != '\0' &&
            std::find(languages.begin(), languages.end(), std::string_view(raw[i])) == languages.end()) {
            languages.emplace_back(raw[i]);
        }
    }
    return languages;
}

std::expected<void, std::string>
SettingsStore::set_spelling_languages(const std::vector<std::string>& value) {
    return update([&](KeyFile& keys) {
        // Borrows the strings of value, which outlive the call; GLib makes its own copy.
        std::vector<const char*> list;
        list.reserve(value.size());
        for (const auto& language : value) {
            list.push_back(language.c_str());
        }
        g_key_file_set_string_list(keys.keys.get(), kSpellingGroup, kLanguagesKey, list.data(), list.size());
    });
}

ProxySetting SettingsStore::proxy() const {
    // One lock over all four reads keeps them from mixing two different proxy settings.
    const std::lock_guard lock(m_mutex);
    ProxySetting proxy;
    proxy.mode = m_keys->choice(kNetworkGroup, kProxyKey, kProxyModeNames).value_or(ProxyMode::Desktop);
    proxy.type = m_keys->choice(kNetworkGroup, kProxyTypeKey, kProxyTypeNames).value_or(ProxyType::Http);
    proxy.host = m_keys->text(kNetworkGroup, kProxyHostKey).value_or("");
    // Read as int and checked before narrowing: 8080 is kept and 70000 becomes 0, where a bare
    // cast would give 4464.
    const int port = m_keys->integer(kNetworkGroup, kProxyPortKey).value_or(0);
    // A manual setting without a usable host or port stays manual: the choosers make it a proxy
    // that cannot be reached, never the desktop's settings, which may well mean no proxy at all.
    proxy.port = port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    return proxy;
}

std::expected<void, std::string> SettingsStore::set_proxy(const ProxySetting& value) {
    // One edit for all four keys means one save, and no reader sees half a setting. Type, host and
    // port are stored in every mode.
    return update([&](KeyFile& keys) {
        keys.set_text(kNetworkGroup, kProxyKey, to_string(value.mode));
        keys.set_text(kNetworkGroup, kProxyTypeKey, to_string(value.type));
        keys.set_text(kNetworkGroup, kProxyHostKey, value.host);
        g_key_file_set_integer(keys.keys.get(), kNetworkGroup, kProxyPortKey, value.port);
    });
}

HardwareAcceleration SettingsStore::hardware_acceleration() const {
    const std::lock_guard lock(m_mutex);
    return m_keys->choice(kRenderingGroup, kAccelerationKey, kAccelerationNames)
        .value_or(HardwareAcceleration::Automatic);
}

std::expected<void, std::string> SettingsStore::set_hardware_acceleration(HardwareAcceleration value) {
    return update([&](KeyFile& keys) { keys.set_text(kRenderingGroup, kAccelerationKey, to_string(value)); });
}

int SettingsStore::text_size() const {
    const std::lock_guard lock(m_mutex);
    const int value = m_keys->integer(kViewGroup, kTextSizeKey).value_or(kDefaultTextSize);
    // A value out of range, such as 300 typed into the file, gives the default 100 and not the
    // nearest limit.
    return value < kMinTextSize || value > kMaxTextSize ? kDefaultTextSize : value;
}

std::expected<void, std::string> SettingsStore::set_text_size(int percent) {
    // Unlike the getter, this takes the nearest limit: 300 is saved as 200 and 50 as 80.
    const int clamped = std::clamp(percent, kMinTextSize, kMaxTextSize);
    return update(
        [&](KeyFile& keys) { g_key_file_set_integer(keys.keys.get(), kViewGroup, kTextSizeKey, clamped); });
}

} // namespace tessalune::settings
