// The settings file (ZAVConfig.ini): a file another program or the user may have changed. Read as
// the store reads it; what it accepts is written as the store writes it, and that file reads back
// as the same image and writes again byte for byte.
// Owns: Source/Foundation/uBrimIni.cpp BrimIni::DecodeSettingsText BrimIni::DecodeRefusing BrimIni::DecodeText BrimIni::HasLoneSurrogate BrimIni::QuotedValue BrimIni::NeedsQuotes BrimIni::ForEachLine BrimIni::Parse BrimIni::Serialize
// Owns: Source/Foundation/uBrimConfigFile.cpp TBrimConfig::ImageOfFile
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uBrimIni.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

template <class View> std::vector<View> Lines(View all)
{
    std::vector<View> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all[i] == '\r' || all[i] == '\n') {
            lines.push_back(all.sliced(start, i - start));
            start = i + 1;
        }
    }
    lines.push_back(all.sliced(start));
    return lines;
}

// Without a byte-order mark every line reads as its UTF-8 text, or as its Latin-1 text when it is
// no UTF-8: no byte is lost or changed on the way in.
void CheckLinesKept(const QByteArray &bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF"))
        return;
    const std::optional<QString> text = BrimIni::DecodeSettingsText(bytes);
    if (!text)
        return;
    const std::vector<QByteArrayView> raw = Lines(QByteArrayView(bytes));
    const std::vector<QStringView> read = Lines(QStringView(*text));
    FUZZ_CHECK(raw.size() == read.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const QString line = read[i].toString();
        bool latin1 = true;
        for (const QChar c : line)
            latin1 = latin1 && c.unicode() <= 0xFF;
        FUZZ_CHECK(line.toUtf8() == raw[i] || (latin1 && line.toLatin1() == raw[i]));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    // The store refuses a larger file before reading it.
    if (qint64(size) > TBrimConfig::MaxFileBytes)
        return -1;
    static const QString path = QString::fromStdString(FuzzWorkDir()) + QStringLiteral("ZAVConfig.ini");

    CheckLinesKept(FuzzBytes(data, size));

    BrimIni::Image image;
    if (FuzzRefusesOnlyWith<EConfigFileError>(
            [&] { image = TBrimConfig::ImageOfFile(FuzzBytes(data, size), path); }))
        return 0;
    const QByteArray written = BrimIni::Serialize(image);
    // Every line grows by at most its line end, a pair of quotes and a blank line after a section;
    // a Latin-1 byte doubles in UTF-8.
    FUZZ_CHECK(std::size_t(written.size()) <= 4 * size + 16);

    BrimIni::Image again;
    FuzzNeverThrows([&] { again = TBrimConfig::ImageOfFile(written, path); });
    FUZZ_CHECK(again == image);
    FUZZ_CHECK(BrimIni::Serialize(again) == written);
    return 0;
}
