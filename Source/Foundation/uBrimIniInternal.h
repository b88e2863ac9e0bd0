#pragma once

#include <QChar>
#include <QStringView>

// The trimming of the ini reading rules: characters up to U+0020 go. The settings store uses it to
// refuse names that would not read back as themselves. Included only by the ini and store sources.
namespace BrimIni {

inline bool IsBlankOrControl(QChar c)
{
    return c.unicode() <= 0x20;
}

inline QStringView TrimLeft(QStringView s)
{
    qsizetype i = 0;
    while (i < s.size() && IsBlankOrControl(s[i]))
        ++i;
    return s.mid(i);
}

inline QStringView TrimRight(QStringView s)
{
    qsizetype n = s.size();
    while (n > 0 && IsBlankOrControl(s[n - 1]))
        --n;
    return s.left(n);
}

inline QStringView Trim(QStringView s)
{
    return TrimRight(TrimLeft(s));
}

} // namespace BrimIni
