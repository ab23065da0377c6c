#include "runtime/answer_once.hpp"
#include "support/callback_guard.hpp"
#include "support/gobject_ptr.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <vector>

namespace tessalune {
namespace {

// What C code calls into ends any exception at the boundary, allocation failures included, with
// one line that says where.
TEST(CallbackGuard, EndsExceptionsAtTheBoundaryWithOneLine) {
    testing::LogCapture capture;
    EXPECT_EQ(guard_callback("A page message", 7, []() -> int { throw std::bad_alloc(); }), 7);
    EXPECT_EQ(guard_callback("A load change", 7, [] { return 3; }), 3);
    guard_callback("A navigation decision", [] { throw std::runtime_error("no such thing"); });
    // Whatever is thrown, not only standard exceptions.
    EXPECT_EQ(guard_callback("A tray click", 7, []() -> int { throw 42; }), 7);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("[WARN][tessalune_desktop] A page message failed: ")) << lines[0];
    EXPECT_EQ(lines[1], "[WARN][tessalune_desktop] A navigation decision failed: no such thing");
    EXPECT_EQ(lines[2], "[WARN][tessalune_desktop] A tray click failed: an exception of unknown type");
}

// A callback that C code drops unanswered still answers, once, with its fallback; but from the
// UI thread's loop, through its one door, never inside the destructor that dropped it (in the
// program, a GDestroyNotify).
TEST(AnswerOnce, AnswersOnceAndADroppedOneAnswersItsFallbackFromItsLoop) {
    {
        runtime::MainContextHold ui_thread;
        const auto run_queued = [&] { ui_thread.drain(); };
        std::vector<int> answers;
        {
            AnswerOnce<int> answer([&](int value) { answers.push_back(value); }, -1);
            EXPECT_TRUE(answer.pending());
            answer(1);
            answer(2);
            EXPECT_FALSE(answer.pending());
        }
        run_queued();
        EXPECT_EQ(answers, std::vector<int>{1});

        {
            AnswerOnce<int> dropped([&](int value) { answers.push_back(value); }, -1);
            const AnswerOnce<int> moved(std::move(dropped));
        }
        EXPECT_EQ(answers, std::vector<int>{1});
        run_queued();
        EXPECT_EQ(answers, (std::vector<int>{1, -1}));

        testing::LogCapture capture;
        {
            const AnswerOnce<int> throwing([](int) { throw std::runtime_error("too late"); }, 0);
        }
        run_queued();
        EXPECT_EQ(capture.lines(),
                  std::vector<std::string>{
                      "[WARN][tessalune_desktop] The answer of a dropped callback failed: too late"});
    }
}

} // namespace
} // namespace tessalune
