// The plug-in store's index (plugins.json), fetched over the network, and the file list of each
// package it names (the meta script and its run script). The index is read as the store window
// reads it; every path it accepts for a download must lie inside the plug-in folder.
// Owns: Source/Plugins/fPluginStore.cpp PluginTargetPath GetPluginState
// Owns: Source/Plugins/uPlugins.cpp RunScriptPath
#include "Foundation/uBrimJson.h"
#include "Foundation/uConsts.h"
#include "Plugins/fPluginStore.h"
#include "Plugins/uPlugins.h"
#include "Services/auHTTP.h"
#include "support/FuzzSupport.h"
#include "support/TextMutator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <stdexcept>
#include <string_view>

namespace {

void CheckInside(const QString &target, const QString &root, const char *extension)
{
    FUZZ_CHECK(target.startsWith(root + u'/'));
    FUZZ_CHECK(QDir::cleanPath(target) == target);
    FUZZ_CHECK(target.endsWith(QLatin1String(extension)));
    for (const QString &segment : target.mid(root.size() + 1).split(u'/'))
        FUZZ_CHECK(!segment.isEmpty() && !segment.startsWith(u'.'));
}

// What an install would write for a listed path.
void CheckPackage(const QString &path, const QString &root)
{
    QString meta;
    if (FuzzRefusesOnlyWith<std::invalid_argument>([&] { meta = PluginTargetPath(path); }))
        return;
    CheckInside(meta, root, ".zap");
    // The second download of the package: its run script, beside it.
    CheckInside(RunScriptPath(meta), root, ".zae");
}

// What a JSON string may carry that a path must not: escaped line ends, tabs, NUL, a separator.
const char *const Escapes[] = {"\\n", "\\r", "\\t", "\\u0000", "\\/", "\\\\", " ", "/", ".", ".."};

} // namespace

// Structure-aware half of the mutations: an escape or a path character is put into one string of
// the index, at its end or at its start; the other half are libFuzzer's byte mutations.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed)
{
    return FuzzMutateText(data, size, maxSize, seed, [](std::string &text, FuzzPick &pick) {
        const auto strings = FuzzQuotedStrings(text);
        if (strings.empty())
            return false;
        const auto [from, length] = strings[pick(strings.size())];
        text.insert(pick(2) ? from + length : from, Escapes[pick(std::size(Escapes))]);
        return true;
    });
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    // The client stops a larger body.
    if (qint64(size) > TauCustomHTTP::MaxListBytes)
        return -1;
    static const QString root = [] {
        // One plug-in installed whole and one without its run script, so the states of both are read.
        const QString dir = QDir::cleanPath(PluginsDir());
        const auto make = [](const QString &file) {
            QDir().mkpath(QFileInfo(file).path());
            QFile f(file);
            if (!f.open(QIODevice::WriteOnly))
                FuzzFail("cannot write " + file.toStdString());
        };
        make(dir + QStringLiteral("/installed/a.zap"));
        make(dir + QStringLiteral("/installed/a.zae"));
        make(dir + QStringLiteral("/broken/b.zap"));
        return dir;
    }();

    TPluginMetas metas;
    bool read = false;
    FuzzNeverThrows([&] {
        read = Trec4Json<TPluginMetas>::J2Rec(std::string_view(reinterpret_cast<const char *>(data), size),
                                              metas);
    });
    if (!read)
        return 0;
    FUZZ_CHECK(metas.plugins.size() <= brim::json::MaxArrayEntries);
    for (const TPluginMeta &meta : metas.plugins) {
        QString state;
        FuzzNeverThrows([&] { state = GetPluginState(meta.path); });
        FUZZ_CHECK(PluginActionCaption(state) != QLatin1String("Not Available"));
        CheckPackage(meta.path, root);
    }
    return 0;
}
