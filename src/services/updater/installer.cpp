/*
 * Works out how the running program was installed and puts a verified update in place to match.
 * detect_install_target picks the kind and install_update switches on it: an AppImage is replaced
 * with bytes read through the verified descriptor, while a package goes by name to PackageKit over
 * a private system bus connection. That second path turns an asynchronous transaction into a
 * blocking call. Signals and a timer write to one TransactionOutcome, and the calling thread runs
 * its own main context until one of them ends the wait.
 */
#include "services/updater/installer.hpp"

#include "support/atomic_file.hpp"
#include "support/callback_guard.hpp"
#include "support/file_io.hpp"
#include "support/gobject_ptr.hpp"
#include "support/os_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessalune::services::updater {

namespace {

// PackageKit's exit value of a transaction that succeeded.
constexpr guint32 kPackageKitExitSuccess = 1;

// Copies from the current offset of from up to its end, 64 KiB at a time, so a large update is not
// held in memory whole. Setting the offset is up to the caller.
std::expected<void, std::string> copy_contents(int from, int to) {
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        // A signal interrupted the read before any data arrived, so asking again loses nothing.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(fmt::format("cannot read the verified update: {}", os_error_text(errno)));
        }
        if (got == 0) {
            return {};
        }
        if (!write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            return std::unexpected(fmt::format("cannot write the new file: {}", os_error_text(errno)));
        }
    }
}

// A private main context made the calling thread's default for the lifetime of this object, so
// the transaction's signals are delivered here and nowhere else.
class ThreadContext {
public:
    GMainContext* get() const { return m_context.get(); }

private:
    // Declared before m_default because members are destroyed in reverse order: m_default goes
    // while the context it was given still exists.
    const std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> m_context{g_main_context_new(),
                                                                                   g_main_context_unref};
    const ThreadDefaultContext m_default{m_context.get()};
};

// Written by the signal handler and the deadline, read by the waiting loop. All of them run on the
// thread that called install_with_packagekit, so no lock is needed.
struct TransactionOutcome {
    bool finished = false;
    guint32 exit = 0;
    std::string error_details;
    bool timed_out = false;
};

// The subscription names no signal, so other signals of the transaction arrive here too and are
// passed over. The types are checked first because g_variant_get requires a format that matches
// the value. ErrorCode only stores its text; the wait goes on until Finished.
void on_transaction_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                           GVariant* parameters, gpointer data) {
    guard_callback("A package transaction's signal", [&] {
        auto* outcome = static_cast<TransactionOutcome*>(data);
        if (g_strcmp0(signal, "ErrorCode") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            guint32 code = 0;
            const gchar* details = nullptr;
            // "&s" lends a pointer into parameters, hence the copy into a std::string.
            g_variant_get(parameters, "(u&s)", &code, &details);
            outcome->error_details = details != nullptr ? details : "";
        } else if (g_strcmp0(signal, "Finished") == 0 &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            guint32 runtime = 0;
            g_variant_get(parameters, "(uu)", &outcome->exit, &runtime);
            outcome->finished = true;
        }
    });
}

std::string error_text(const GErrorPtr& error) {
    return error ? std::string(error->message) : std::string("unknown error");
}

} // namespace

// $APPIMAGE counts only when it leads to a regular file; otherwise the later checks decide. The
// target starts out as Unsupported, so the branches that give up set only the reason.
InstallTarget detect_install_target() {
    InstallTarget target;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') {
        std::error_code error;
        // The real file, so that a link to the AppImage is not replaced by a copy.
        auto path = std::filesystem::canonical(appimage, error);
        if (!error && std::filesystem::is_regular_file(path, error)) {
            target.kind = InstallKind::AppImage;
            target.appimage = std::move(path);
            return target;
        }
    }
    std::error_code error;
    if (std::filesystem::exists("/.flatpak-info", error) || std::getenv("SNAP") != nullptr) {
        target.reason = "this installation is updated by its software store";
        return target;
    }
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error).string();
    // "/usr/bin/app" counts as a package, while "/usr/local/bin/app" does not, since that tree is
    // meant for software installed outside the package manager.
    if (!error && exe.starts_with("/usr/") && !exe.starts_with("/usr/local/")) {
        target.kind = InstallKind::Package;
        return target;
    }
    target.reason = "this installation is neither an AppImage nor a system package";
    return target;
}

std::expected<void, std::string> replace_file_atomically(int verified, const std::filesystem::path& target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) {
        return std::unexpected(fmt::format("cannot read {}: {}", target.string(), os_error_text(errno)));
    }
    // Hashing during verification leaves the offset at the end of the file, and a copy from there
    // would be empty. Reading through this descriptor instead of the name means that the bytes
    // come from the file that was verified, whatever the name points to by now.
    if (::lseek(verified, 0, SEEK_SET) != 0) {
        return std::unexpected(fmt::format("cannot read the verified update: {}", os_error_text(errno)));
    }
    // The mask drops the file type and keeps the permission bits: 0100755 becomes 0755.
    auto replaced = write_file_atomically(target, old.st_mode & 07777,
                                          [&](int fd) { return copy_contents(verified, fd); });
    if (!replaced) {
        return std::unexpected(fmt::format("cannot replace {}: {}", target.string(), replaced.error()));
    }
    return {};
}

std::expected<void, std::string> install_with_packagekit(const std::filesystem::path& package,
                                                         std::chrono::milliseconds timeout) {
    // Declared first so that it is destroyed last, after the connection and the subscription that
    // use it.
    const ThreadContext context;
    GError* raw = nullptr;
    // A private connection: its signals arrive on this thread's context and it closes with us.
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
    // GLib wants the error pointer to be null at the start of a call, so raw is emptied as its
    // error passes to the owner.
    GErrorPtr error(std::exchange(raw, nullptr));
    if (!address) {
        return std::unexpected(fmt::format("the system bus is not available: {}", error_text(error)));
    }
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    error.reset(std::exchange(raw, nullptr));
    if (!bus) {
        return std::unexpected(fmt::format("the system bus is not available: {}", error_text(error)));
    }
    // PackageKit answers its method calls at once; the transaction itself runs afterwards.
    constexpr gint call_timeout = 30'000;
    GVariantPtr created(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.PackageKit", "/org/freedesktop/PackageKit", "org.freedesktop.PackageKit",
        "CreateTransaction", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, call_timeout, nullptr,
        &raw));
    error.reset(std::exchange(raw, nullptr));
    if (!created) {
        return std::unexpected(fmt::format("PackageKit is not available: {}", error_text(error)));
    }
    // Borrowed from created, which has to stay alive as long as the path is used.
    const gchar* transaction = nullptr;
    g_variant_get(created.get(), "(&o)", &transaction);

    TransactionOutcome outcome;
    // Subscribed before InstallFiles is sent, so an early Finished cannot be missed; it is
    // removed before outcome goes out of scope.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus.get(), "org.freedesktop.PackageKit", "org.freedesktop.PackageKit.Transaction", nullptr,
        transaction, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_transaction_signal, &outcome, nullptr);
    // Declared after bus and outcome, so it runs before either goes away, on the early returns as
    // well.
    struct Unsubscribe {
        GDBusConnection* bus;
        guint id;
        ~Unsubscribe() { g_dbus_connection_signal_unsubscribe(bus, id); }
    } unsubscribe{bus.get(), subscription};

    // No flags: the package is not signed for the system's package manager (it was checked
    // against our own key instead), so "only trusted" would refuse it, and PackageKit asks
    // the administrator to authorise installing it.
    const gchar* files[] = {package.c_str(), nullptr};
    GVariantPtr installed(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.PackageKit", transaction, "org.freedesktop.PackageKit.Transaction",
        "InstallFiles", g_variant_new("(t^as)", guint64{0}, files), G_VARIANT_TYPE("()"),
        G_DBUS_CALL_FLAGS_NONE, call_timeout, nullptr, &raw));
    error.reset(std::exchange(raw, nullptr));
    if (!installed) {
        return std::unexpected(fmt::format("PackageKit refused the package: {}", error_text(error)));
    }
    // The clock starts only now that InstallFiles has been accepted. The timer sits on the same
    // context as the signals, so it can wake the loop when PackageKit stays silent.
    GSource* deadline = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        deadline,
        [](gpointer data) -> gboolean {
            static_cast<TransactionOutcome*>(data)->timed_out = true;
            return G_SOURCE_REMOVE;
        },
        &outcome, nullptr);
    g_source_attach(deadline, context.get());
    // Signals that came in during the InstallFiles call are waiting on the context and are handled
    // here. With TRUE, an iteration sleeps until there is something to do.
    while (!outcome.finished && !outcome.timed_out) {
        g_main_context_iteration(context.get(), TRUE);
    }
    // Destroying a timer that has already fired does nothing; the unref gives back the reference
    // from g_timeout_source_new.
    g_source_destroy(deadline);
    g_source_unref(deadline);
    // Tests finished rather than timed_out, so a result that arrives together with the deadline
    // still counts.
    if (!outcome.finished) {
        return std::unexpected(std::string("PackageKit did not finish the installation in time"));
    }
    if (outcome.exit != kPackageKitExitSuccess) {
        return std::unexpected(
            outcome.error_details.empty()
                ? fmt::format("PackageKit ended the installation unsuccessfully (exit {})", outcome.exit)
                : fmt::format("PackageKit could not install the package: {}", outcome.error_details));
    }
    return {};
}

std::expected<void, std::string> install_update(const InstallTarget& target, const VerifiedFile& verified) {
    switch (target.kind) {
    case InstallKind::AppImage:
        return replace_file_atomically(verified.fd, target.appimage);
    case InstallKind::Package:
        // PackageKit opens the file by name, in the cache directory that only this user can
        // change. The administrator may take a while to answer the authorisation prompt.
        return install_with_packagekit(verified.path, std::chrono::minutes(15));
    case InstallKind::Unsupported:
        break;
    }
    // The reason opens the sentence: "this installation is updated by its software store, so the
    // update cannot be installed here".
    return std::unexpected(fmt::format("{}, so the update cannot be installed here", target.reason));
}

} // namespace tessalune::services::updater
