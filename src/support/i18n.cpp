/*
 * Binds the gettext domain to one catalogue directory, looks texts up in it and fills their "{}"
 * marks by plain copying. init() chooses the directory; tr() and trn() name the domain explicitly,
 * and tr_format() and count_text() pass their results on to fill_marks().
 */
#include "support/i18n.hpp"

#include "config/build_config.hpp"

#include <cstdlib>
#include <filesystem>
#include <libintl.h>

namespace tessalune::i18n {

void init() {
    const char* directory = std::getenv("TESSALUNE_LOCALE_DIR");
    if (directory == nullptr || directory[0] != '/') {
        // A development build run from its tree speaks the developer's language before it is
        // ever installed: its own catalogues come first.
        std::error_code error;
        // The overload with an error code keeps a missing or unreadable directory from throwing;
        // either one means the installed catalogues are used.
        const bool in_tree = !config::kBuildTreeLocaleDir.empty() &&
                             std::filesystem::is_directory(std::string(config::kBuildTreeLocaleDir), error);
        directory = in_tree ? config::kBuildTreeLocaleDir.data() : config::kLocaleDir.data();
    }
    bindtextdomain(kTextDomain, directory);
    bind_textdomain_codeset(kTextDomain, "UTF-8");
}

const char* tr(const char* text) {
    return dgettext(kTextDomain, text);
}

const char* trn(const char* one, const char* many, unsigned long n) {
    return dngettext(kTextDomain, one, many, n);
}

// Surplus marks stay and surplus values are dropped: "{} of {}" with only "3" gives "3 of {}". The
// scan resumes after the mark in text, so a "{}" inside a value is left alone.
std::string fill_marks(std::string_view text, std::initializer_list<std::string_view> values) {
    std::string out;
    auto value = values.begin();
    for (std::size_t at = 0; at < text.size();) {
        const auto mark = text.find("{}", at);
        if (mark == std::string_view::npos || value == values.end()) {
            out += text.substr(at);
            break;
        }
        out += text.substr(at, mark - at);
        out += *value++;
        at = mark + 2;
    }
    return out;
}

std::string tr_format(const char* text, std::initializer_list<std::string_view> values) {
    return fill_marks(tr(text), values);
}

std::string count_text(const char* one, const char* many, unsigned long n) {
    return fill_marks(trn(one, many, n), {std::to_string(n)});
}

} // namespace tessalune::i18n
