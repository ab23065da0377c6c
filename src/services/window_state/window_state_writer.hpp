#pragma once

#include "services/window_state/window_state.hpp"

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tessalune::services {

// Writes the window-state file off the UI thread. A save takes a snapshot of the open windows
// on the caller's thread; reading the file (to keep the entries of windows that are closed now),
// merging and the atomic write with its two syncs happen on the file-I/O executor. Saves are
// written one at a time, in the order they were made, so the state saved last is the one on
// disk.
class WindowStateWriter {
public:
    using Done = std::move_only_function<void(std::expected<void, std::string>)>;

    WindowStateWriter(asio::any_io_executor file_io, std::filesystem::path file);
    ~WindowStateWriter();
    WindowStateWriter(const WindowStateWriter&) = delete;
    WindowStateWriter& operator=(const WindowStateWriter&) = delete;

    // Saves the aspects in flags of the windows in open_windows; the other aspects, and the
    // windows not in the snapshot, keep their saved values. done, when given, hears the outcome
    // on the file-I/O thread; a failure is also logged.
    void save(WindowStates open_windows, std::uint32_t flags, Done done = nullptr);

    // Reads the file on the file-I/O executor after every save made so far, so the states it
    // hands done (on that thread) are the ones saved last.
    void load(std::move_only_function<void(LoadedStates)> done);

    // Waits until every save made so far has been written, or dropped by a stopped executor,
    // for at most limit. False when one was still in progress at the limit.
    bool flush(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::services
