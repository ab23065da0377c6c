#include "commands/files.hpp"

#include "bridge/on_ui_thread.hpp"
#include "bridge/path_scope.hpp"
#include "commands/commands.hpp"
#include "support/file_descriptor.hpp"
#include "support/file_io.hpp"
#include "support/logging.hpp"
#include "support/os_error.hpp"
#include "support/real_path.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>

namespace tessalune::commands {

std::expected<std::vector<std::uint8_t>, std::string> read_user_file(const bridge::UserFiles& files,
                                                                     const std::string& path) {
    // A C path ends at the first NUL, which would silently read another file.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(std::string("file name contained an unexpected NUL byte"));
    }
    // Decided before opening (opening a device can have effects of its own) and again on what
    // was opened, so that a link swapped in between leads nowhere. A path that does not exist
    // gets the system's answer only where a file could be admitted, so that the page cannot
    // probe the rest of the file system for what exists.
    const auto location = real_path(path);
    const auto lexical = bridge::normalize_absolute_path(path);
    const bool admitted = location ? files.admits(*location) : lexical && files.admits(*lexical);
    if (!admitted) {
        return std::unexpected(os_error_text(EPERM));
    }
    // Opening never blocks: a FIFO opens at once even without a writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        return std::unexpected(os_error_text(errno));
    }
    const auto opened = descriptor_path(fd.get());
    if (!opened || !files.admits(*opened)) {
        return std::unexpected(os_error_text(EPERM));
    }
    return read_to_end(fd.get());
}

void bind_file_commands(bridge::CommandRegistry& registry, std::shared_ptr<const bridge::UserFiles> files) {
    registry.bind_async(
        "read_dropped_file",
        [files](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
            auto path = args.take_text("path");
            // Named, not a temporary: g++ 12 can destroy temporaries of a co_await expression twice.
            auto job = [files, path] { return read_user_file(*files, path); };
            auto result =
                co_await context.runtime->run_blocking(runtime::BlockingClass::FileIo, std::move(job));
            if (!result) {
                co_return bridge::reply_error(fmt::format("Failed to read {}: {}", path, result.error()));
            }
            if (!*result) {
                co_return bridge::reply_error(fmt::format("Failed to read {}: {}", path, result->error()));
            }
            co_return bridge::reply_bytes(std::move(**result));
        });
}

void bind_pick_file(bridge::CommandRegistry& registry, std::shared_ptr<bridge::FileDialog> dialog,
                    std::shared_ptr<bridge::UserFiles> files) {
    registry.bind_async(
        "pick_file",
        [dialog, files](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
            // Every outcome of the dialog is a path or null: this command never rejects.
            if (!context.app) {
                co_return bridge::reply_null();
            }
            bridge::OpenDialogOptions options;
            options.filters = {
                {"All Files", {"*"}},
                {"Images", {"png", "jpg", "jpeg", "gif", "webp"}},
                {"Documents", {"pdf", "doc", "docx", "txt"}},
            };
            auto show = [dialog, options = std::move(options)](auto answer) mutable {
                dialog->open(std::move(options), std::move(answer));
            };
            std::vector<bridge::ChosenItem> chosen;
            try {
                chosen = co_await bridge::on_ui_thread<std::vector<bridge::ChosenItem>>(context.app,
                                                                                        std::move(show));
            } catch (const std::exception& error) {
                logging::warn(logging::Target::Desktop,
                              fmt::format("pick_file: the dialog gave no answer: {}", error.what()));
                co_return bridge::reply_null();
            }
            if (chosen.empty()) {
                co_return bridge::reply_null();
            }
            chosen.resize(1);
            files->remember(chosen, bridge::PickTarget::Files);
            const auto text = bridge::chosen_path_text(chosen.front());
            co_return text ? bridge::reply_text(*text) : bridge::reply_null();
        });
}

} // namespace tessalune::commands
