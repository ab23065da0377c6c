#pragma once

#include "config/profile.hpp"

#include <gtest/gtest.h>
#include <string_view>

namespace tessalune::testing {

// Runs the rest of a test as the named profile, and the default profile again afterwards.
class ScopedProfile {
public:
    explicit ScopedProfile(std::string_view name) {
        auto profile = config::Profile::named(name);
        EXPECT_TRUE(profile.has_value()) << name;
        config::select_profile(profile.value_or(config::Profile()));
    }
    ~ScopedProfile() { config::select_profile(config::Profile()); }
    ScopedProfile(const ScopedProfile&) = delete;
    ScopedProfile& operator=(const ScopedProfile&) = delete;
};

} // namespace tessalune::testing
