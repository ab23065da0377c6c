#pragma once

// Small helpers shared by the C++ tests: an environment variable set for one scope, and a wait
// for a condition bounded by a deadline, so a fault fails a test instead of hanging it. Nothing
// here asserts that anything is fast.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

// Skips the test when a peer it needs cannot run here, and fails it instead where the run
// requires every peer (TESSALUNE_REQUIRE_PEERS=1, as scripts/test.sh sets for CI): a skip there
// would let lost coverage pass unseen. Developers' machines may still skip, saying why.
#define TESSALUNE_PEER_MISSING(reason)                                                                       \
    do {                                                                                                     \
        if (::tessalune::testing::peers_required()) {                                                        \
            FAIL() << reason << " (peers are required in this run)";                                         \
        }                                                                                                    \
        GTEST_SKIP() << reason;                                                                              \
    } while (false)

namespace tessalune::testing {

inline bool peers_required() {
    const char* required = std::getenv("TESSALUNE_REQUIRE_PEERS");
    return required != nullptr && std::string(required) == "1";
}

// Sets (or, with nullopt, clears) an environment variable and restores the old value when the
// scope ends. The time-zone cache is refreshed both times, so TZ may be set too.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        apply(value);
    }
    ScopedEnv(const char* name, const char* value)
        : ScopedEnv(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
    ~ScopedEnv() { apply(m_old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(m_name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
        ::tzset();
    }

    std::string m_name;
    std::optional<std::string> m_old;
};

// Polls done() every millisecond until it holds or the deadline passes; the last answer counts.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace tessalune::testing
