#include "config/app_config.hpp"
#include "config/build_config.hpp"
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace tessalune {
namespace {

TEST(AppConfig, DefinesTheOneMainWindow) {
    const auto& config = config::app_config();
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Tessalune");
    EXPECT_EQ((std::array{main.width, main.height, main.min_width, main.min_height}),
              (std::array{1280, 800, 800, 600}));
    EXPECT_TRUE(main.centered);
    EXPECT_FALSE(main.drag_drop_handled_by_shell);
    EXPECT_EQ(config.identifier, "com.tessalune.app");
    EXPECT_EQ(config.version, "1.0.0");
    EXPECT_EQ(config.isolation_scheme.size(), 46u);
    EXPECT_TRUE(config.isolation_scheme.starts_with("isolation-"));
    EXPECT_EQ(config.isolation_scheme[10 + 14], '4'); // a version-4 UUID
    EXPECT_EQ(config.isolation_key_uuid.size(), 36u);
    EXPECT_EQ(config.updater.endpoints.front().substr(config.updater.endpoints.front().find("/updates/")),
              "/updates/{{target}}/{{current_version}}");
}

// A development build opens the local development server; a release build opens the production
// front end, which is its own build option but sits on the production host by default.
TEST(AppConfig, MainWindowOpensTheFrontEndOfTheBuildKind) {
    const auto& config = config::app_config();
    EXPECT_EQ(config.windows.front().url, config.front_end);
    EXPECT_EQ(config.front_end, config::kDevBuild ? std::string("http://localhost:3000/")
                                                  : std::string(config::kProductionFrontendUrl));
    EXPECT_EQ(origin_of(config::kProductionFrontendUrl) + "/", std::string(config::kProductionFrontendUrl));
    EXPECT_TRUE(config::kProductionFrontendUrl.starts_with("https://"));
}

} // namespace
} // namespace tessalune
