#include "services/window_state/window_state_writer.hpp"

#include "support/logging.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace tessalune::services {

struct WindowStateWriter::State {
    State(asio::any_io_executor file_io, std::filesystem::path state_file)
        : strand(asio::make_strand(std::move(file_io))), file(std::move(state_file)) {}

    // One save at a time, in order: the strand never runs two of its jobs at once.
    asio::strand<asio::any_io_executor> strand;
    const std::filesystem::path file;
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t pending = 0;
};

namespace {

// Counts a save from the moment it is made until its job has run or been dropped unrun (an
// executor that stops drops what it has not started), so flush() never waits for a save that
// will never come.
class PendingSave {
public:
    explicit PendingSave(std::shared_ptr<WindowStateWriter::State> state) : m_state(std::move(state)) {
        std::lock_guard lock(m_state->mutex);
        ++m_state->pending;
    }
    PendingSave(PendingSave&& other) noexcept = default;
    PendingSave& operator=(PendingSave&&) = delete;
    PendingSave(const PendingSave&) = delete;
    PendingSave& operator=(const PendingSave&) = delete;
    ~PendingSave() {
        if (!m_state) {
            return;
        }
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->pending;
        }
        m_state->idle.notify_all();
    }

    const WindowStateWriter::State& state() const { return *m_state; }

private:
    std::shared_ptr<WindowStateWriter::State> m_state;
};

std::expected<void, std::string> write_states(const std::filesystem::path& file,
                                              const WindowStates& open_windows, std::uint32_t flags) {
    // Entries of windows that are not open now are kept as they were.
    auto states = load_window_states(file).states;
    for (const auto& [label, now] : open_windows) {
        const auto it = states.find(label);
        states[label] =
            merge_window_state(it != states.end() ? std::optional(it->second) : std::nullopt, now, flags);
    }
    auto saved = save_window_states(file, states);
    if (!saved) {
        logging::warn(logging::Target::Desktop,
                      "Failed to save the window state to " + file.string() + ": " + saved.error());
    }
    return saved;
}

} // namespace

WindowStateWriter::WindowStateWriter(asio::any_io_executor file_io, std::filesystem::path file)
    : m_state(std::make_shared<State>(std::move(file_io), std::move(file))) {}

WindowStateWriter::~WindowStateWriter() = default;

void WindowStateWriter::save(WindowStates open_windows, std::uint32_t flags, Done done) {
    asio::post(m_state->strand, [pending = PendingSave(m_state), open_windows = std::move(open_windows),
                                 flags, done = std::move(done)]() mutable {
        auto saved = write_states(pending.state().file, open_windows, flags);
        if (done) {
            done(std::move(saved));
        }
    });
}

void WindowStateWriter::load(std::move_only_function<void(LoadedStates)> done) {
    // On the same strand as the saves, so it comes after every one made before it.
    asio::post(m_state->strand, [state = m_state, done = std::move(done)]() mutable {
        done(load_window_states(state->file));
    });
}

bool WindowStateWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_state->mutex);
    return m_state->idle.wait_for(lock, limit, [&] { return m_state->pending == 0; });
}

} // namespace tessalune::services
