#include "commands/files.hpp"

#include "bridge/on_ui_thread.hpp"
#include "commands/commands.hpp"
#include "support/file_descriptor.hpp"
#include "support/logging.hpp"
#include "support/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessalune::commands {

namespace {

// What a file that is not a regular one (a pipe, a socket, a device) may yield, and how long it
// may keep a blocking-pool thread waiting for its next bytes.
constexpr std::size_t kSpecialFileLimit = std::size_t{64} << 20;
constexpr int kSpecialFileWaitMs = 10'000;

} // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_to_end(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    const bool regular = S_ISREG(info.st_mode);
    // A regular file is read into a buffer one byte larger than its size, so the read that
    // reports the end needs no growth; anything else grows by doubling, up to a bound, so that a
    // device without an end (/dev/zero) is refused instead of exhausting memory.
    std::size_t capacity = regular ? static_cast<std::size_t>(info.st_size) + 1 : 64 * 1024;
    std::vector<std::uint8_t> bytes(capacity);
    std::size_t size = 0;
    for (;;) {
        if (size == bytes.size()) {
            if (!regular && bytes.size() >= kSpecialFileLimit) {
                return std::unexpected(os_error_text(EFBIG));
            }
            bytes.resize(bytes.size() * 2);
        }
        const auto n = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN && !regular) {
                // A pipe or device with nothing to read yet: wait for it, but not forever.
                pollfd watched{fd, POLLIN, 0};
                const int ready = ::poll(&watched, 1, kSpecialFileWaitMs);
                if (ready > 0) {
                    continue;
                }
                if (ready == 0) {
                    return std::unexpected(os_error_text(ETIMEDOUT));
                }
                if (errno == EINTR) {
                    continue;
                }
            }
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    bytes.resize(size);
    return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
    // A C path ends at the first NUL, which would silently read another file.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(std::string("file name contained an unexpected NUL byte"));
    }
    // Opening never blocks: a FIFO opens at once even without a writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        return std::unexpected(os_error_text(errno));
    }
    return read_to_end(fd.get());
}

void bind_file_commands(bridge::CommandRegistry& registry) {
    registry.bind_async(
        "read_dropped_file",
        [](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
            auto path = args.take_text("path");
            // Named, not a temporary: g++ 12 can destroy temporaries of a co_await expression twice.
            auto job = [path] { return read_whole_file(path); };
            auto result = co_await context.runtime->run_blocking(std::move(job));
            if (!result) {
                co_return bridge::reply_error(fmt::format("Failed to read {}: {}", path, result.error()));
            }
            if (!*result) {
                co_return bridge::reply_error(fmt::format("Failed to read {}: {}", path, result->error()));
            }
            co_return bridge::reply_bytes(std::move(**result));
        });
}

void bind_pick_file(bridge::CommandRegistry& registry, std::shared_ptr<bridge::FileDialog> dialog) {
    registry.bind_async(
        "pick_file", [dialog](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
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
            const auto text = bridge::chosen_path_text(chosen.front());
            co_return text ? bridge::reply_text(*text) : bridge::reply_null();
        });
}

} // namespace tessalune::commands
