#include "support/i18n.hpp"

#include "config/build_config.hpp"

#include <cstdlib>
#include <libintl.h>

namespace tessalune::i18n {

void init() {
    const char* directory = std::getenv("TESSALUNE_LOCALE_DIR");
    if (directory == nullptr || directory[0] != '/') {
        directory = config::kLocaleDir.data();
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

std::string tr_format(const char* text, std::string_view value) {
    std::string translated = tr(text);
    if (const auto at = translated.find("{}"); at != std::string::npos) {
        translated.replace(at, 2, value);
    }
    return translated;
}

} // namespace tessalune::i18n
