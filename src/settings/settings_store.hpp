#pragma once

// The user's settings: $XDG_CONFIG_HOME/<profile identifier>/settings.ini, a GLib key file that the
// Preferences window and the page's own services (autostart, close to tray) change, and nothing
// else. Only the shell writes it; the page may read it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::settings {

// What a desktop notification about a message may show on screen. What is withheld never
// reaches the notification server.
enum class NotificationContent { SenderAndMessage, SenderOnly, Nothing };

enum class ProxyMode { Desktop, None, Manual };
enum class ProxyType { Http, Socks5 };

struct ProxySetting {
    ProxyMode mode = ProxyMode::Desktop;
    // Used only in manual mode.
    ProxyType type = ProxyType::Http;
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const ProxySetting&) const = default;
};

enum class HardwareAcceleration { Automatic, Off };

inline constexpr int kMinTextSize = 80;
inline constexpr int kMaxTextSize = 200;
inline constexpr int kDefaultTextSize = 100;

// The file's words for the choices, as written in the key file and shown nowhere else.
std::string_view to_string(NotificationContent value);
std::string_view to_string(ProxyMode value);
std::string_view to_string(ProxyType value);
std::string_view to_string(HardwareAcceleration value);

// $XDG_CONFIG_HOME/<profile identifier>/settings.ini; nullopt without a home directory.
std::optional<std::filesystem::path> default_settings_file();

// One settings file, read once when opened and written whole after every change. Values that
// are missing or that this version cannot read give the defaults; keys and groups it does not
// know are kept as they are. A file that is not a key file at all is moved aside to
// "settings.ini.corrupt" (one Warn line) and the settings start from their defaults. A file that
// exists but cannot be read is never written over in this run. Safe to use from any thread.
class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path file);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The process-wide store on default_settings_file(), opened on first use; without a home
    // directory it keeps the settings in memory only.
    static SettingsStore& instance();

    const std::filesystem::path& file() const { return m_file; }

    // Changes made through later() run one after another, in the order given, through post
    // (the file-I/O pool, behind a strand), so that no caller on the UI thread waits for the
    // disk. Until it is set they run at once, on the caller's thread.
    using Post = std::function<void(std::move_only_function<void()>)>;
    void write_on(Post post);

    using Result = std::expected<void, std::string>;
    // One of the setters below, applied to this store.
    using Change = std::move_only_function<Result(SettingsStore&)>;
    // Hears how the change was saved, on the thread that saved it.
    using Saved = std::move_only_function<void(const Result&)>;
    void later(Change change, Saved saved = {});

    // Waits until the changes handed to later() so far have run, for at most limit: the end of
    // the program calls it before the file-I/O pool stops. False when some were still waiting.
    bool flush(std::chrono::milliseconds limit);

    bool start_hidden_at_login() const;
    std::expected<void, std::string> set_start_hidden_at_login(bool value);

    // Default true: a close hides the window to the tray.
    bool close_to_tray() const;
    std::expected<void, std::string> set_close_to_tray(bool value);

    NotificationContent notification_content() const;
    std::expected<void, std::string> set_notification_content(NotificationContent value);

    // Dictionary names such as "en_GB"; empty means the languages of the user's locale.
    std::vector<std::string> spelling_languages() const;
    std::expected<void, std::string> set_spelling_languages(const std::vector<std::string>& value);

    // Manual mode with no host or port 0 reads as the desktop's settings.
    ProxySetting proxy() const;
    std::expected<void, std::string> set_proxy(const ProxySetting& value);

    HardwareAcceleration hardware_acceleration() const;
    std::expected<void, std::string> set_hardware_acceleration(HardwareAcceleration value);

    // Per cent of the page's normal size, kMinTextSize to kMaxTextSize; the setter clamps.
    int text_size() const;
    std::expected<void, std::string> set_text_size(int percent);

private:
    struct KeyFile;

    // Applies change to the key file and writes it, under the lock.
    template <typename Edit>
    std::expected<void, std::string> update(Edit&& edit);
    std::expected<void, std::string> save_locked();

    struct Writes;

    std::filesystem::path m_file;
    std::shared_ptr<Writes> m_writes;
    mutable std::mutex m_mutex;
    std::unique_ptr<KeyFile> m_keys;
    bool m_writable = true;
};

} // namespace tessalune::settings
