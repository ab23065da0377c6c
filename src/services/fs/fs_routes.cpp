#include "services/fs/fs_routes.hpp"

#include "bridge/args.hpp"
#include "bridge/file_dialog.hpp"
#include "support/atomic_file.hpp"
#include "support/file_descriptor.hpp"
#include "support/file_identity.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/real_path.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessalune::services {

namespace {

using bridge::ArgSpec;
using bridge::PathScope;
using enum bridge::ArgType;
using enum bridge::Presence;

constexpr std::array kPathArgs{ArgSpec{"path", Text, Required}};
constexpr std::array kWriteArgs{ArgSpec{"path", Text, Required}, ArgSpec{"contents", Text, Required}};
constexpr std::array kMkdirArgs{ArgSpec{"path", Text, Required}, ArgSpec{"recursive", Boolean, Optional}};

std::unexpected<std::string> forbidden(const std::string& path) {
    return std::unexpected(bridge::forbidden_path_text(path));
}

bool allowed(const PathScope& scope, std::string_view real_path) {
    const auto matches = [&](const std::string& pattern) { return bridge::path_matches(pattern, real_path); };
    return !std::ranges::any_of(scope.deny, matches) && std::ranges::any_of(scope.allow, matches) &&
           !within_directories(scope.denied_directories, real_path);
}

// Where a command would create or replace something: inside the scope, and never one of the
// scope's roots itself, which are the shell's directories.
bool may_change(const PathScope& scope, std::string_view real_path) {
    return allowed(scope, real_path) && !bridge::is_scope_root(scope, real_path);
}

std::string join(std::string_view dir, std::string_view name) {
    return dir == "/" ? "/" + std::string(name) : std::string(dir) + "/" + std::string(name);
}

// A requested path split into its parent directory and last name; nullopt when the path is
// not absolute, holds a NUL, or ends in a name that is not a plain name ("", ".", "..").
struct Split {
    std::string parent;
    std::string name;
};
std::optional<Split> split(const std::string& path) {
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const auto slash = path.rfind('/');
    Split parts{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
    if (parts.name.empty() || parts.name == "." || parts.name == "..") {
        return std::nullopt;
    }
    return parts;
}

// The real location a path names, whether or not its last name exists yet: the real path of
// the file, or of its parent directory joined with the last name. For a path whose parent does
// not exist either, its lexical normal form, which is only used to choose between a refusal
// and the system's error.
std::optional<std::string> real_location(const std::string& path) {
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    if (auto real = real_path(path)) {
        return real;
    }
    if (const auto parts = split(path)) {
        if (auto parent = real_path(parts->parent)) {
            return join(*parent, parts->name);
        }
    }
    return bridge::normalize_absolute_path(path);
}

// The shared first step: the path's real location must be inside the scope.
std::expected<std::string, std::string> check(const PathScope& scope, const std::string& path) {
    auto location = real_location(path);
    if (!location || !allowed(scope, *location)) {
        return forbidden(path);
    }
    return *location;
}

// Opens the path for reading and re-checks where the descriptor really is, so that a link
// swapped in after the first check cannot lead outside the scope. O_NONBLOCK keeps a FIFO from
// stalling the open before the check; the reader then waits for such files within bounds.
std::expected<FileDescriptor, std::string> open_checked(const PathScope& scope, const std::string& path) {
    if (auto checked = check(scope, path); !checked) {
        return std::unexpected(checked.error());
    }
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        return std::unexpected(fmt::format("failed to read {}: {}", path, os_error_text(errno)));
    }
    const auto location = descriptor_path(fd.get());
    if (!location || !allowed(scope, *location)) {
        return forbidden(path);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(fmt::format("failed to read {}: {}", path, os_error_text(errno)));
    }
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(fmt::format("failed to read {}: {}", path, os_error_text(EISDIR)));
    }
    return fd;
}

template <class Operation>
bridge::AsyncBody blocking_body(Operation operation) {
    return [operation](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
        // Named, not a temporary: g++ 12 can destroy temporaries of a co_await expression twice.
        auto job = [operation, args = std::move(args), scope = std::move(context.scope)]() mutable {
            return operation(args, scope);
        };
        auto result = co_await context.runtime->run_blocking(runtime::BlockingClass::FileIo, std::move(job));
        if (!result) {
            co_return bridge::reply_error(result.error());
        }
        co_return std::move(*result);
    };
}

} // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_scoped_file(const PathScope& scope,
                                                                       const std::string& path) {
    auto fd = open_checked(scope, path);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    auto bytes = read_to_end(fd->get());
    if (!bytes) {
        return std::unexpected(fmt::format("failed to read {}: {}", path, bytes.error()));
    }
    return bytes;
}

std::expected<std::string, std::string> read_scoped_text_file(const PathScope& scope,
                                                              const std::string& path) {
    auto bytes = read_scoped_file(scope, path);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::expected<void, std::string> write_scoped_text_file(const PathScope& scope, const std::string& path,
                                                        std::string_view contents) {
    const auto parts = split(path);
    if (!parts) {
        return forbidden(path);
    }
    if (auto checked = check(scope, path); !checked || !may_change(scope, *checked)) {
        return forbidden(path);
    }
    const auto fail = [&](int code) {
        return std::unexpected(fmt::format("failed to write {}: {}", path, os_error_text(code)));
    };
    FileDescriptor dir(::open(parts->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return fail(errno);
    }
    // The directory actually opened decides, not the text that led to it.
    const auto dir_location = descriptor_path(dir.get());
    if (!dir_location || !may_change(scope, join(*dir_location, parts->name))) {
        return forbidden(path);
    }
    struct stat existing {};
    const bool exists = ::fstatat(dir.get(), parts->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        return fail(EISDIR);
    }
    // An existing file keeps its permissions; a new one gets those of any new file.
    const auto mode =
        exists && S_ISREG(existing.st_mode) ? std::optional<mode_t>(existing.st_mode & 07777) : std::nullopt;
    auto replaced = replace_file_at(dir.get(), parts->name, mode, contents);
    if (!replaced) {
        return std::unexpected(fmt::format("failed to write {}: {}", path, replaced.error()));
    }
    return {};
}

std::expected<bool, std::string> scoped_exists(const PathScope& scope, const std::string& path) {
    auto location = check(scope, path);
    if (!location) {
        return std::unexpected(location.error());
    }
    struct stat info {};
    if (::lstat(location->c_str(), &info) == 0) {
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return false;
    }
    return std::unexpected(fmt::format("failed to check {}: {}", path, os_error_text(errno)));
}

std::expected<void, std::string> scoped_mkdir(const PathScope& scope, const std::string& path,
                                              MkdirMode mode) {
    if (auto checked = check(scope, path); !checked) {
        return std::unexpected(checked.error());
    }
    const auto normal = bridge::normalize_absolute_path(path);
    if (!normal) {
        return forbidden(path);
    }
    std::vector<std::string> chain{*normal};
    if (mode == MkdirMode::Recursive) {
        for (auto parent = *normal; parent.rfind('/') > 0;) {
            parent.resize(parent.rfind('/'));
            chain.push_back(parent);
        }
        std::ranges::reverse(chain);
    }
    for (const auto& dir : chain) {
        // Every directory made must itself lie inside the scope, whatever links led to it, and
        // none may be a scope's root: those are the shell's to make.
        auto location = real_location(dir);
        const bool last = &dir == &chain.back();
        if (last && location && bridge::is_scope_root(scope, *location)) {
            return forbidden(path);
        }
        if (::mkdir(dir.c_str(), 0777) == 0) {
            if (!location || !may_change(scope, *location)) {
                ::rmdir(dir.c_str());
                return forbidden(path);
            }
            continue;
        }
        if (errno == EEXIST && (!last || mode == MkdirMode::Recursive)) {
            continue;
        }
        return std::unexpected(fmt::format("failed to create directory {}: {}", path, os_error_text(errno)));
    }
    return {};
}

void register_fs_routes(ServiceRouter& router) {
    router.add("plugin:fs|read_file", kPathArgs,
               blocking_body([](bridge::Args& args, const PathScope& scope) -> bridge::Reply {
                   auto bytes = read_scoped_file(scope, args.text("path"));
                   return bytes ? bridge::reply_bytes(std::move(*bytes)) : bridge::reply_error(bytes.error());
               }));
    router.add("plugin:fs|read_text_file", kPathArgs,
               blocking_body([](bridge::Args& args, const PathScope& scope) -> bridge::Reply {
                   auto text = read_scoped_text_file(scope, args.text("path"));
                   return text ? bridge::reply_text(*text) : bridge::reply_error(text.error());
               }));
    router.add("plugin:fs|write_text_file", kWriteArgs,
               blocking_body([](bridge::Args& args, const PathScope& scope) -> bridge::Reply {
                   auto written = write_scoped_text_file(scope, args.text("path"), args.text("contents"));
                   return written ? bridge::reply_null() : bridge::reply_error(written.error());
               }));
    router.add("plugin:fs|exists", kPathArgs,
               blocking_body([](bridge::Args& args, const PathScope& scope) -> bridge::Reply {
                   auto found = scoped_exists(scope, args.text("path"));
                   return found ? bridge::reply_bool(*found) : bridge::reply_error(found.error());
               }));
    router.add("plugin:fs|mkdir", kMkdirArgs,
               blocking_body([](bridge::Args& args, const PathScope& scope) -> bridge::Reply {
                   const auto mode = args.optional_boolean("recursive").value_or(false) ? MkdirMode::Recursive
                                                                                        : MkdirMode::Single;
                   auto made = scoped_mkdir(scope, args.text("path"), mode);
                   return made ? bridge::reply_null() : bridge::reply_error(made.error());
               }));
}

} // namespace tessalune::services
