#include "sync/background_service.hpp"

#include <utility>

namespace tessalune::sync {

BackgroundService& BackgroundService::instance() {
    // Never destroyed: the runtime ends the task at exit, and a static destructor must not
    // race it.
    static BackgroundService* const service = new BackgroundService();
    return *service;
}

BackgroundService::BackgroundService() : BackgroundService(Options{}) {}

BackgroundService::BackgroundService(Options options)
    : m_options(std::move(options)), m_config(std::make_shared<ConfigSlot>()),
      m_live_tasks(std::make_shared<std::atomic<int>>(0)) {}

BackgroundService::~BackgroundService() {
    if (m_task) {
        m_task->cancel();
    }
}

asio::awaitable<void> BackgroundService::start(const SyncConfig& config,
                                               const std::shared_ptr<bridge::AppHandle>& app,
                                               runtime::Runtime& runtime) {
    auto control = co_await m_control.lock();
    if (m_running.exchange(true, std::memory_order_seq_cst)) {
        // A task that ended on a fault (the runtime has logged it) leaves the flag set: it is
        // replaced; a live one is left alone.
        auto guard = co_await m_task_mutex.lock();
        if (!m_task || !m_task->is_finished()) {
            co_return;
        }
    }
    const auto period = sync_period(config.sync_interval_secs, m_options.timing);
    {
        auto guard = co_await m_config->mutex.lock();
        m_config->config = config;
    }
    {
        auto guard = co_await m_status_mutex.lock();
        m_status.running = true;
    }
    SyncTaskInputs inputs{app,
                          period,
                          m_config,
                          m_options.error_lines,
                          TaskLease(m_live_tasks),
                          m_options.timing.request_timeout};
    auto handle = runtime.spawn(run_sync_task(std::move(inputs)));
    {
        auto guard = co_await m_task_mutex.lock();
        // Under the control lock the slot is empty here; a handle found all the same is not
        // dropped while its task runs on.
        if (m_task) {
            m_task->cancel();
        }
        m_task = std::move(handle);
    }
}

asio::awaitable<void> BackgroundService::stop() {
    auto control = co_await m_control.lock();
    m_running.exchange(false, std::memory_order_seq_cst);
    {
        auto guard = co_await m_task_mutex.lock();
        if (auto handle = std::exchange(m_task, std::nullopt)) {
            handle->cancel();
        }
    }
    {
        auto guard = co_await m_status_mutex.lock();
        m_status.running = false;
    }
}

asio::awaitable<ServiceStatus> BackgroundService::status() {
    ServiceStatus status;
    {
        auto guard = co_await m_status_mutex.lock();
        status = m_status;
    }
    if (status.running) {
        // Only stop() ends a task on purpose, and it clears the slot: a task in the slot that
        // has ended died of a fault and runs no more.
        auto guard = co_await m_task_mutex.lock();
        if (m_task && m_task->is_finished()) {
            status.running = false;
        }
    }
    co_return status;
}

asio::awaitable<void> BackgroundService::update_session(const SyncConfig& config) {
    auto guard = co_await m_config->mutex.lock();
    m_config->config = config;
}

asio::awaitable<BackgroundService::Inspection> BackgroundService::inspect() {
    auto control = co_await m_control.lock();
    Inspection inspection;
    inspection.running_flag = m_running.load(std::memory_order_seq_cst);
    {
        auto guard = co_await m_task_mutex.lock();
        inspection.task_slot_filled = m_task.has_value();
    }
    {
        auto guard = co_await m_status_mutex.lock();
        inspection.status_running = m_status.running;
    }
    {
        auto guard = co_await m_config->mutex.lock();
        inspection.config = m_config->config;
    }
    inspection.live_tasks = m_live_tasks->load();
    co_return inspection;
}

Json status_json(const ServiceStatus& status) {
    Json out = Json::object();
    out["running"] = status.running;
    out["last_sync_at"] = status.last_sync_at ? Json(*status.last_sync_at) : Json(nullptr);
    out["messages_sent"] = status.messages_sent;
    out["errors"] = status.errors;
    return out;
}

} // namespace tessalune::sync
