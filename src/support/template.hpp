#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tessalune {

// One placeholder of a template, written out in full ("{{product}}", "__KEY__"), and its value.
struct TemplateValue {
    std::string_view placeholder;
    std::string value;
};

// The template with every placeholder replaced by its value, in one pass over the template, so
// a value that itself contains a placeholder is never expanded again. Text that names no given
// placeholder stays as it is.
std::string fill_template(std::string_view text, std::initializer_list<TemplateValue> values);

} // namespace tessalune
