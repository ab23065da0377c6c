#include "support/template.hpp"

#include <gtest/gtest.h>

namespace tessalune {
namespace {

TEST(FillTemplate, ReplacesEachPlaceholderOnceAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"<p>{{a}} and {{b}}</p>", "<p>1 and {{a}}</p>"}, // a value is never expanded again
        {"{{a}}{{a}}", "11"},
        {"{{c}} {{a", "{{c}} {{a"}, // unknown and unfinished placeholders stay
        {"", ""},
        {"{", "{"},
        {"x{{{a}}}", "x{1}"},
    };
    for (const auto& [text, filled] : cases) {
        EXPECT_EQ(fill_template(text, {{"{{a}}", "1"}, {"{{b}}", "{{a}}"}}), filled) << text;
    }
    EXPECT_EQ(fill_template("__K__-__N__", {{"__K__", "k"}, {"__N__", "__K__"}}), "k-__K__");
}

} // namespace
} // namespace tessalune
