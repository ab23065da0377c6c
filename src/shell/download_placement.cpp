#include "shell/download_placement.hpp"

#include "bridge/base_directories.hpp"
#include "support/file_descriptor.hpp"
#include "support/os_error.hpp"
#include "support/xdg.hpp"
#include "tab/download_name.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

namespace tessalune::shell {

namespace fs = std::filesystem;

fs::path downloads_directory() {
    const auto directory = bridge::BaseDirectories::from_environment().download;
    if (!directory.empty()) {
        return directory;
    }
    return xdg::home_directory().value_or(fs::path());
}

namespace {

// The first bytes of a file, to tell what it is.
std::string head_of(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string head(tab::kRunnableHeadBytes, '\0');
    std::size_t got = 0;
    while (fd && got < head.size()) {
        const auto n = ::read(fd.get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    return head;
}

} // namespace

Placement place_download(const fs::path& written, const std::string& name) {
    const auto head = head_of(written);
    const auto directory = downloads_directory();
    // The Downloads directory may not exist yet on a fresh account.
    if (g_mkdir_with_parents(directory.c_str(), 0755) != 0) {
        return {
            std::unexpected(fmt::format("cannot create {}: {}", directory.string(), os_error_text(errno))),
            true};
    }
    auto moved = tab::move_to_unique_name(written, directory, name);
    // Judged by the name the file landed under, which the desktop opens it by: a taken or too
    // long name lands as another one.
    const bool runs = !moved || tab::runs_when_opened(moved->filename().string(), head);
    return {std::move(moved), runs};
}

} // namespace tessalune::shell
