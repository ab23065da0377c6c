// The app lock's core: the passcode's hash, the seed wrapped under it, and the wait after wrong
// tries.
#include "lock/backoff.hpp"
#include "lock/passcode.hpp"
#include "lock/wrapped_seed.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tessalune::lock {
namespace {

TEST(Passcode, ANewOneHasSixCharactersAndIsTypedTwiceTheSame) {
    struct Case {
        std::string passcode;
        std::string repeated;
        std::optional<PasscodeProblem> problem;
    };
    for (const auto& c : std::vector<Case>{
             {"123456", "123456", std::nullopt},
             {"12345", "12345", PasscodeProblem::TooShort},
             {"", "", PasscodeProblem::TooShort},
             // Six letters of another script are six characters, whatever their bytes.
             {"пароль", "пароль", std::nullopt},
             {"日本語", "日本語", PasscodeProblem::TooShort},
             {"123456", "123457", PasscodeProblem::Differs},
             {"correct horse", "correct horse ", PasscodeProblem::Differs},
         }) {
        SCOPED_TRACE(c.passcode);
        const auto checked = check_new_passcode(c.passcode, c.repeated);
        EXPECT_EQ(checked.has_value(), !c.problem.has_value());
        if (!checked && c.problem) {
            EXPECT_EQ(checked.error(), *c.problem);
        }
    }
}

TEST(Passcode, TheHashIsArgon2idWithItsCostAndVerifiesOnlyThePasscode) {
    const auto hash = hash_passcode("open sesame");
    ASSERT_TRUE(hash.has_value()) << hash.error();
    // The encoded form names the algorithm and its cost: 64 MiB (in KiB) and 3 passes.
    EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=65536,t=3,")) << *hash;
    EXPECT_EQ(hash->find("open sesame"), std::string::npos);
    EXPECT_TRUE(verify_passcode(*hash, "open sesame"));
    EXPECT_FALSE(verify_passcode(*hash, "open sesame "));
    EXPECT_FALSE(verify_passcode(*hash, ""));
    // Salted: the same passcode hashes differently each time.
    EXPECT_NE(*hash, hash_passcode("open sesame").value_or(""));
    // A damaged record verifies nothing.
    EXPECT_FALSE(verify_passcode("", "open sesame"));
    EXPECT_FALSE(verify_passcode(hash->substr(0, hash->size() - 4), "open sesame"));
}

TEST(WrappedSeed, OnlyThePasscodeUnwrapsItAndAChangedByteIsRefused) {
    const std::string envelope = R"({"v":1,"ct":"c2VjcmV0IHNlZWQ="})";
    const auto wrapped = wrap_seed(envelope, "123456");
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error();
    EXPECT_TRUE(is_wrapped_seed(*wrapped));
    EXPECT_FALSE(is_wrapped_seed(envelope));
    EXPECT_EQ(wrapped->find("c2VjcmV0IHNlZWQ"), std::string::npos);
    EXPECT_EQ(unwrap_seed(*wrapped, "123456"), envelope);
    EXPECT_EQ(unwrap_seed(*wrapped, "123457"), std::unexpected(UnwrapProblem::WrongPasscode));
    // Each wrapping has its own salt and nonce.
    EXPECT_NE(*wrapped, wrap_seed(envelope, "123456").value_or(""));

    auto changed = *wrapped;
    auto& last = changed[changed.size() - 3];
    last = last == 'A' ? 'B' : 'A';
    EXPECT_EQ(unwrap_seed(changed, "123456"), std::unexpected(UnwrapProblem::WrongPasscode));
    EXPECT_EQ(unwrap_seed(envelope, "123456"), std::unexpected(UnwrapProblem::NotWrapped));
    EXPECT_EQ(unwrap_seed(std::string(kWrappedSeedPrefix) + "AAAA", "123456"),
              std::unexpected(UnwrapProblem::NotWrapped));
    EXPECT_EQ(unwrap_seed(std::string(kWrappedSeedPrefix) + "not base64!", "123456"),
              std::unexpected(UnwrapProblem::NotWrapped));
}

TEST(Backoff, FiveWrongTriesStartAWaitThatDoublesAndSurvivesInItsFile) {
    const std::vector<std::int64_t> expected{0, 0, 0, 0, 30, 60, 120, 240};
    Attempts attempts;
    const std::int64_t now = 1'800'000'000;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        attempts = after_wrong_passcode(attempts, now);
        EXPECT_EQ(attempts.failures, i + 1);
        EXPECT_EQ(remaining_wait(attempts, now).count(), expected[i]) << "after " << i + 1;
        // What the file keeps reads back the same, so a restart waits on.
        EXPECT_EQ(parse_attempts(serialize_attempts(attempts)), attempts);
    }
    EXPECT_EQ(remaining_wait(attempts, now + 200).count(), 40);
    EXPECT_EQ(remaining_wait(attempts, now + 240).count(), 0);
    // However many tries, the wait stays within a day, and a clock set back adds nothing.
    EXPECT_EQ(wait_after(1000).count(), 24 * 60 * 60);
    EXPECT_EQ(remaining_wait(Attempts{6, now + 100'000}, now).count(), 60);

    for (const auto* damaged : {"", "6 1800000060", "six 0\n", "6\n", "6 -5\n", "6 12 13\n", "-1 0\n"}) {
        EXPECT_FALSE(parse_attempts(damaged).has_value()) << damaged;
    }
}

} // namespace
} // namespace tessalune::lock
