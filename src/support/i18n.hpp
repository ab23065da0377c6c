#pragma once

// The program's own texts in the user's language, through gettext. Every text a user sees on
// the desktop (tray, notifications, dialogs, the shell's own pages, Preferences) goes through
// tr(); the texts the command bridge hands the page never do, since the front end may match them.

#include <string>
#include <string_view>

namespace tessalune::i18n {

inline constexpr const char* kTextDomain = "tessalune-desktop";

// Binds the text domain to the installed catalogues (TESSALUNE_LOCALE_DIR, when set to an
// absolute path, names another directory: the build tree's catalogues for the tests). Call once,
// early in start-up, after the locale is set.
void init();

// The translation of text, or text itself when there is none.
const char* tr(const char* text);
// The translation of one or many for the count n, by the language's plural rules.
const char* trn(const char* one, const char* many, unsigned long n);

// A translated text whose "{}" is replaced by value; the value is never read as a format.
std::string tr_format(const char* text, std::string_view value);

} // namespace tessalune::i18n
