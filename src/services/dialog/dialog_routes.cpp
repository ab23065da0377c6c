/*
 * Serves the page's dialog commands. Each handler first needs an app handle, then turns the
 * arguments into an options struct and suspends in on_ui_thread until the dialog's answer comes
 * back. The show lambda it passes there receives the answer callback and hands it to the
 * FileDialog together with the options. Open also records its choice in user_files before it
 * replies. Message and ask share one handler factory and differ in their buttons, cancel label and
 * reply.
 */
#include "services/dialog/dialog_routes.hpp"

#include "bridge/args.hpp"
#include "bridge/on_ui_thread.hpp"

#include <array>
#include <sys/stat.h>

namespace tessalune::services {

namespace {

using bridge::ArgSpec;
using enum bridge::ArgType;
using enum bridge::Presence;

constexpr std::array kOpenArgs{
    ArgSpec{"title", Text, Optional},          ArgSpec{"defaultPath", Text, Optional},
    ArgSpec{"filters", FileFilters, Optional}, ArgSpec{"multiple", Boolean, Optional},
    ArgSpec{"directory", Boolean, Optional},
};
constexpr std::array kSaveArgs{
    ArgSpec{"title", Text, Optional},
    ArgSpec{"defaultPath", Text, Optional},
    ArgSpec{"filters", FileFilters, Optional},
};
constexpr std::array kMessageArgs{
    ArgSpec{"message", Text, Required},
    ArgSpec{"title", Text, Optional},
    ArgSpec{"kind", Text, Optional},
    ArgSpec{"okLabel", Text, Optional},
};
constexpr std::array kAskArgs{
    ArgSpec{"message", Text, Required},     ArgSpec{"title", Text, Optional},
    ArgSpec{"kind", Text, Optional},        ArgSpec{"okLabel", Text, Optional},
    ArgSpec{"cancelLabel", Text, Optional},
};
// The order must match the enumerators of bridge::MessageKind, because message_kind casts a
// position in this array to that enum.
constexpr std::array<std::string_view, 3> kKinds{"info", "warning", "error"};

std::expected<bridge::MessageKind, std::string> message_kind(const bridge::Args& args,
                                                             std::string_view command) {
    // A missing kind counts as "info". The match is exact: "warning" is found at index 1 and
    // becomes the enumerator of value 1, while "Warning" gives the error text.
    const auto kind = args.optional_text("kind").value_or("info");
    const auto found = std::ranges::find(kKinds, kind);
    if (found == kKinds.end()) {
        return std::unexpected(
            bridge::invalid_args_text("kind", command, bridge::unknown_variant_text(kind, kKinds)));
    }
    return static_cast<bridge::MessageKind>(found - kKinds.begin());
}

// A start path for the save dialog: a directory to start in, or a file whose directory the
// dialog starts in and whose name it proposes.
void apply_default_path(bridge::SaveDialogOptions& options, const std::optional<std::string>& path) {
    if (!path || path->empty()) {
        return;
    }
    struct stat info {};
    // A trailing slash marks a directory even if none exists there; otherwise the file system
    // decides. A path that stat fails on is treated as a file still to be created and is split
    // below.
    if (path->ends_with('/') || (::stat(path->c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
        options.start_directory = *path;
        return;
    }
    const auto slash = path->rfind('/');
    // A bare name such as "notes.txt" is only proposed as the file name; the start directory stays
    // unset.
    if (slash == std::string::npos) {
        options.file_name = *path;
        return;
    }
    // "/home/a/b.txt" gives the directory "/home/a" and the name "b.txt". For "/b.txt" the slash
    // is at 0, where substr would give an empty directory, so the root is named outright.
    options.start_directory = slash == 0 ? "/" : path->substr(0, slash);
    options.file_name = path->substr(slash + 1);
}

// Passes on the handle that on_ui_thread needs, or the error text the handler replies with when
// the call carries none.
std::expected<std::shared_ptr<bridge::AppHandle>, std::string> ui(const bridge::CallContext& context) {
    if (!context.app) {
        return std::unexpected(std::string("dialogs need the application's window"));
    }
    return context.app;
}

} // namespace

void register_dialog_routes(ServiceRouter& router, std::shared_ptr<bridge::FileDialog> dialog,
                            std::shared_ptr<bridge::UserFiles> user_files) {
    router.add("plugin:dialog|open", kOpenArgs,
               [dialog, user_files](bridge::Args args,
                                    bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   auto app = ui(context);
                   if (!app) {
                       co_return bridge::reply_error(app.error());
                   }
                   bridge::OpenDialogOptions options;
                   options.title = args.optional_text("title");
                   options.start_directory = args.optional_text("defaultPath");
                   options.filters = args.file_filters("filters");
                   const bool many = args.optional_boolean("multiple").value_or(false);
                   options.count = many ? bridge::PickCount::Many : bridge::PickCount::One;
                   options.target = args.optional_boolean("directory").value_or(false)
                                        ? bridge::PickTarget::Directory
                                        : bridge::PickTarget::Files;
                   // Copied out because options moves into show below, while remember still needs
                   // the target once the dialog has closed.
                   const auto target = options.target;
                   // The lambda is mutable so that it can move its captured options out, which
                   // makes it good for one call.
                   auto show = [dialog, options = std::move(options)](auto answer) mutable {
                       dialog->open(std::move(options), std::move(answer));
                   };
                   auto chosen =
                       co_await bridge::on_ui_thread<std::vector<bridge::ChosenItem>>(*app, std::move(show));
                   // Without "multiple" the reply is a single path, so extra items are cut before
                   // remember sees them: of three chosen files only the first is recorded and
                   // returned.
                   if (!many && chosen.size() > 1) {
                       chosen.resize(1);
                   }
                   // The items are recorded before they are turned into text, so one that
                   // chosen_path_text gives nothing for is passed on too.
                   user_files->remember(chosen, target);
                   Json paths = Json::array();
                   for (const auto& item : chosen) {
                       if (auto text = bridge::chosen_path_text(item)) {
                           paths.push_back(std::move(*text));
                       }
                   }
                   // Holds for a cancel and also for a choice in which no item has a text form.
                   if (paths.empty()) {
                       co_return bridge::reply_null();
                   }
                   // With "multiple" set, even one file comes back as an array of one; without it,
                   // the reply is the bare string.
                   co_return many ? bridge::reply_json(paths) : bridge::reply_json(paths.front());
               });
    router.add("plugin:dialog|save", kSaveArgs,
               [dialog](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   auto app = ui(context);
                   if (!app) {
                       co_return bridge::reply_error(app.error());
                   }
                   bridge::SaveDialogOptions options;
                   options.title = args.optional_text("title");
                   apply_default_path(options, args.optional_text("defaultPath"));
                   options.filters = args.file_filters("filters");
                   auto show = [dialog, options = std::move(options)](auto answer) mutable {
                       dialog->save(std::move(options), std::move(answer));
                   };
                   auto chosen =
                       co_await bridge::on_ui_thread<std::vector<bridge::ChosenItem>>(*app, std::move(show));
                   if (chosen.empty()) {
                       co_return bridge::reply_null();
                   }
                   // An item without a text form answers null, the same reply as a cancel.
                   auto text = bridge::chosen_path_text(chosen.front());
                   co_return text ? bridge::reply_text(*text) : bridge::reply_null();
               });

    // Makes the handler for message or ask. The captured command is a view, so its text must live
    // as long as the handler; both calls below pass string literals.
    const auto message_route = [dialog](std::string_view command, bridge::MessageButtons buttons) {
        return [dialog, command, buttons](bridge::Args args,
                                          bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
            auto app = ui(context);
            if (!app) {
                co_return bridge::reply_error(app.error());
            }
            // Checked before anything is shown, so an unknown kind answers with an error and no
            // dialog appears.
            auto kind = message_kind(args, command);
            if (!kind) {
                co_return bridge::reply_error(kind.error());
            }
            bridge::MessageDialogOptions options;
            options.message = args.text("message");
            options.title = args.optional_text("title");
            options.kind = *kind;
            options.buttons = buttons;
            options.ok_label = args.optional_text("okLabel");
            // kMessageArgs declares no "cancelLabel", so it is read only for ask, whose kAskArgs
            // does.
            if (buttons == bridge::MessageButtons::YesNo) {
                options.cancel_label = args.optional_text("cancelLabel");
            }
            auto show = [dialog, options = std::move(options)](auto answer) mutable {
                dialog->message(std::move(options), std::move(answer));
            };
            const bool confirmed = co_await bridge::on_ui_thread<bool>(*app, std::move(show));
            // A message also waits until its dialog is closed, but the bool is then dropped and
            // the reply is null.
            co_return buttons == bridge::MessageButtons::YesNo ? bridge::reply_bool(confirmed)
                                                               : bridge::reply_null();
        };
    };
    router.add("plugin:dialog|message", kMessageArgs,
               message_route("plugin:dialog|message", bridge::MessageButtons::Ok));
    router.add("plugin:dialog|ask", kAskArgs,
               message_route("plugin:dialog|ask", bridge::MessageButtons::YesNo));
}

} // namespace tessalune::services
