#pragma once

// The program's own texts in the user's language, through gettext. Every text a user sees on
// the desktop (tray, notifications, dialogs, the shell's own pages, Preferences) goes through
// tr(); the texts the command bridge hands the page never do, since the front end may match them.

#include <initializer_list>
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

// A translated text whose "{}" marks are replaced by the values in order; nothing in a value or
// in a translation is read as a format, so a faulty catalogue cannot break the program.
std::string tr_format(const char* text, std::initializer_list<std::string_view> values);
// The "{}" marks of text replaced by the values in order.
std::string fill_marks(std::string_view text, std::initializer_list<std::string_view> values);
// The same for a text about a count: the language's plural form, its "{}" replaced by n.
std::string count_text(const char* one, const char* many, unsigned long n);

} // namespace tessalune::i18n
