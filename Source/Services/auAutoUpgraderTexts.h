#pragma once

#include <QLocale>
#include <QString>

// The self-update's texts: 31 messages (0..30) for each of 27 languages, in blocks of 50
// identifiers from 61000 on. Main thread.
namespace UpgraderLang {
enum : int {
    English = 1,
    Russian,
    German,
    French,
    Spanish,
    Portuguese,
    Brazilian,
    Italian,
    Dutch,
    Danish,
    Swedish,
    Finnish,
    Estonian,
    Ukrainian,
    Polish,
    Czech,
    Hungarian,
    Romanian,
    Catalan,
    Basque,
    Afrikaans,
    ChineseTraditional,
    ChineseSimplified,
    Indonesian,
    Malay,
    Icelandic,
    Turkish,
    // Known languages without a block of their own: they read English.
    Norwegian,
    Slovak,
};
} // namespace UpgraderLang

inline constexpr int UpgraderMessageCount = 31;
inline constexpr int UpgraderBlockCount = 27;

constexpr int UpgraderMessageId(int language, int n)
{
    return 61000 + 50 * (language - 1) + n;
}

// The text of an identifier; empty outside the table.
QString UpgraderString(int id);
// The block a system locale reads (English when it has none).
int UpgraderLanguageFor(const QLocale &locale);
// The language in use: chosen from the system locale on first use unless set.
int UpgraderLanguage();
void SetUpgraderLanguage(int language);
// Message n in the language in use; a language without a block reads English.
QString UpgraderMessage(int n);

// Message n filled like printf: the catalogue's formats take %d, %.1f and %s (UTF-8).
template <class... Args> QString UpgraderFormat(int n, Args... args)
{
    return QString::asprintf(UpgraderMessage(n).toUtf8().constData(), args...);
}
