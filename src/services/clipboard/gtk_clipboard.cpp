/*
 * Lets the page read and replace the clipboard's text through two commands. Each handler moves to
 * the UI thread, checks there that the window has focus, and only then calls GTK. A write answers
 * in that same step, whereas a read answers from a later GTK callback, with its state kept on the
 * heap in between.
 */
#include "services/clipboard/gtk_clipboard.hpp"

#include "bridge/args.hpp"
#include "bridge/on_ui_thread.hpp"
#include "support/callback_guard.hpp"

#include <array>
#include <expected>
#include <gtk/gtk.h>
#include <optional>

namespace tessalune::services {

namespace {

using bridge::ArgSpec;
using bridge::kNoArgs;
using enum bridge::ArgType;
using enum bridge::Presence;

using MaybeText = std::optional<std::string>;
using ReadResult = std::expected<MaybeText, std::string_view>;

constexpr std::array kWriteArgs{ArgSpec{"text", bridge::ArgType::Text, Required}};

// The clipboard holds what the user copies in every other program (passwords from a password
// manager among them), so the page may read or replace it only while the user is working in
// this program's window.
constexpr std::string_view kNotForeground = "the clipboard is used only while Tessalune is in the foreground";

// An unknown focus state counts as not focused, so access is refused in doubt.
bool in_foreground(bridge::WindowView& view) {
    return view.main_window_focused().value_or(false);
}

// Carries the answer through GTK's untyped data pointer; on_text takes ownership and deletes it.
struct PendingRead {
    std::move_only_function<void(MaybeText)> done;
};

// GTK asks the clipboard's owner, which may be another program, and calls back on the UI thread.
void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    // Owned before the guarded body runs, so it is freed whatever happens there. The text belongs
    // to GTK and is valid only during this callback, so MaybeText copies it. Null and empty text
    // both become nullopt, which the page receives as null.
    std::unique_ptr<PendingRead> pending(static_cast<PendingRead*>(data));
    guard_callback("reading the clipboard",
                   [&] { pending->done(text != nullptr && *text != '\0' ? MaybeText(text) : std::nullopt); });
}

} // namespace

void register_clipboard_routes(ServiceRouter& router) {
    router.add(
        "plugin:clipboard-manager|write_text", kWriteArgs,
        [](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
            if (!context.app) {
                co_return bridge::reply_error("the clipboard needs the application");
            }
            // The text is moved into the closure, which carries it to the UI thread.
            auto write = [text = args.take_text("text")](bridge::WindowView& view, auto answer) mutable {
                // Tested in the same UI-thread step as the write, so no focus change can be
                // handled between the two.
                if (!in_foreground(view)) {
                    answer(false);
                    return;
                }
                GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                // GTK copies the bytes, so the closure's string may go away afterwards. The length
                // is in bytes, not characters.
                gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
                // Lets a clipboard manager keep the text after this program ends.
                gtk_clipboard_set_can_store(clipboard, nullptr, 0);
                answer(true);
            };
            const bool written = co_await bridge::on_ui_thread<bool>(context.app, std::move(write));
            // False has one meaning here, the refusal for lack of focus.
            co_return written ? bridge::reply_null() : bridge::reply_error(std::string(kNotForeground));
        });
    router.add("plugin:clipboard-manager|read_text", kNoArgs,
               [](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   if (!context.app) {
                       co_return bridge::reply_error("the clipboard needs the application");
                   }
                   auto read = [](bridge::WindowView& view, auto answer) {
                       if (!in_foreground(view)) {
                           answer(ReadResult(std::unexpected(kNotForeground)));
                           return;
                       }
                       // On the heap because this lambda returns before the text arrives. GTK
                       // calls on_text even when the request fails, then with null, so the answer
                       // is still given and the object freed.
                       auto* pending =
                           new PendingRead{[answer](MaybeText text) { answer(ReadResult(std::move(text))); }};
                       gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_text,
                                                  pending);
                   };
                   auto text = co_await bridge::on_ui_thread<ReadResult>(context.app, std::move(read));
                   if (!text) {
                       co_return bridge::reply_error(std::string(text.error()));
                   }
                   // The first dereference opens the expected, the second the optional: text is
                   // sent as text, and an empty optional as null.
                   co_return *text ? bridge::reply_text(**text) : bridge::reply_null();
               });
}

} // namespace tessalune::services
