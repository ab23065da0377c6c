#include "support/callback_guard.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <new>
#include <stdexcept>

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

} // namespace
} // namespace tessalune
