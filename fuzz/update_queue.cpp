// The updater's queue file (UpgraderQueue.txt), which lies in a folder the user can write: one line
// per staged file, naming where it belongs. The updater runs on real folders, made anew for each
// input: a program folder with the program, a help file, the staged downloads, a link that leads out
// of it and one that leads back into it; beside it a folder of the user's own. Whatever the queue
// says, nothing outside the program folder is created, changed or removed, the old program is never
// lost, a refused run changes nothing, and a run that ends Done put every staged file where its line
// said (as the file system reads the line).
//
// The input: its first byte gives the number of staged files (1 to 4) and, with 0x80, that the rest
// is the queue file's bytes as they are (UTF-16LE); else the rest is UTF-8 text, written as the
// program writes the queue, in which "%APP%" stands for the program folder and "%OUT%" for the
// user's folder beside it.
// Owns: Source/Updater/uUpdater.cpp
#include "Updater/uUpdater.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString Md5 = QStringLiteral("0123456789abcdef0123456789abcdef");
const QByteArray OldProgram = "old program";

void Write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        FuzzFail("cannot write " + path.toStdString());
}

QString StagedName(int index)
{
    return index == 0 ? Md5 + QStringLiteral(".zav")
                      : Md5 + u'.' + QString::number(index) + QStringLiteral(".zav");
}

QByteArray StagedContent(int index)
{
    return "staged " + QByteArray::number(index);
}

// What the file system gives for the line's bytes as a path: open(2) reads the name up to its
// first NUL, as any program would.
std::optional<QByteArray> ReadAsTheSystemDoes(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QByteArray data;
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        data.append(chunk, qsizetype(n));
    }
    ::close(fd);
    return data;
}

// Names a queue line may give in this folder set: the program's own files, the same files by
// another way (a link back into the folder, "..", a second spelling), the update's own files, and
// ways out of the folder.
const char *const KnownLines[] = {
    "%APP%/ZAVConfig",
    "%APP%/help/x.html",
    "%APP%/sub/data.bin",
    "%APP%/self/ZAVConfig",
    "%APP%/self/help/x.html",
    "%APP%/help/../ZAVConfig",
    "%APP%/./ZAVConfig",
    "%APP%//ZAVConfig",
    "%APP%/ZAVConfig/",
    "%APP%/help",
    "%APP%/link/f",
    "%APP%/link/ZAVConfig",
    "%APP%/link/new",
    "%APP%/../outside/f",
    "%OUT%/f",
    "%APP%/staging/0123456789abcdef0123456789abcdef.zav",
    "%APP%/.zavui.lock",
    "%APP%/ZAVUpdater.journal",
    "%APP%/ZAVConfig.zavupdate-old",
    "%APP%/ZAVConfig.zavupdate-new",
};

// Characters that make the file system read a line otherwise than a check of the text does.
const char ControlChars[] = {'\x00', '\x01', '\x09', '\x0a', '\x0d', '\x1f'};

} // namespace

// Structure-aware half of the mutations, on the queue's lines (text inputs only): a line is
// replaced by a known one (or a name below it, the known one a folder on its way), gets a control
// character or a path part, is added or dropped, or the number of staged files changes; the other
// half are libFuzzer's byte mutations.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *data, std::size_t size, std::size_t maxSize);
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed)
{
    if (seed % 2 == 0 || size < 1 || (data[0] & 0x80) != 0)
        return LLVMFuzzerMutate(data, size, maxSize);
    unsigned pick = seed / 2;
    const auto next = [&pick](unsigned n) {
        const unsigned v = pick % n;
        pick /= n;
        return v;
    };
    std::uint8_t head = data[0];
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = text.find("\r\n", from);
        if (end == std::string::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    // A known name, half the time as a folder on the line's way.
    const auto known = [&next] {
        std::string line = KnownLines[next(std::size(KnownLines))];
        if (next(2) == 0)
            line += "/x";
        return line;
    };
    switch (next(6)) {
    case 0: // a line replaced by a known one
        if (lines.empty())
            lines.push_back(known());
        else
            lines[next(unsigned(lines.size()))] = known();
        break;
    case 1: { // a control character inside a line or at its end
        if (lines.empty())
            lines.push_back(known());
        std::string &line = lines[next(unsigned(lines.size()))];
        const char c = ControlChars[next(std::size(ControlChars))];
        line.insert(next(2) ? line.size() : next(unsigned(line.size()) + 1), 1, c);
        break;
    }
    case 2: { // a path part at the end of a line
        static const char *const parts[] = {"/", "/.", "/..", "//", "/x"};
        if (lines.empty())
            lines.push_back(known());
        lines[next(unsigned(lines.size()))] += parts[next(std::size(parts))];
        break;
    }
    case 3: // a line added
        lines.insert(lines.begin() + next(unsigned(lines.size()) + 1), known());
        break;
    case 4: // a line dropped
        if (!lines.empty())
            lines.erase(lines.begin() + next(unsigned(lines.size())));
        break;
    default: // another number of staged files
        head = std::uint8_t((head & ~3u) | next(4));
        break;
    }
    std::string out(1, char(head));
    for (const std::string &line : lines)
        out += line + "\r\n";
    if (out.size() > maxSize)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    if (size < 1 || size > 4096)
        return -1;
    const int count = 1 + (data[0] & 3);
    const bool raw = (data[0] & 0x80) != 0;

    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/zav-fuzz-queue.XXXXXX"));
    if (!root.isValid())
        FuzzFail("no temporary folder");
    const QString base = QDir(root.path()).absolutePath();
    const QString app = base + QStringLiteral("/app");
    const QString outside = base + QStringLiteral("/outside");
    const QString staging = app + QStringLiteral("/staging");
    const QString queueDir = base + QStringLiteral("/queue");
    const QString queue = queueDir + QStringLiteral("/UpgraderQueue.txt");
    const QString program = app + QStringLiteral("/ZAVConfig");
    if (!QDir().mkpath(app + QStringLiteral("/help")) || !QDir().mkpath(staging) ||
        !QDir().mkpath(outside + QStringLiteral("/empty")) || !QDir().mkpath(queueDir))
        FuzzFail("cannot make the folders");
    Write(program, OldProgram);
    Write(app + QStringLiteral("/help/x.html"), "old help");
    Write(outside + QStringLiteral("/f"), "the user's");
    Write(outside + QStringLiteral("/ZAVConfig"), "the user's program");
    if (!QFile::link(QStringLiteral("../outside"), app + QStringLiteral("/link")) ||
        !QFile::link(QStringLiteral("."), app + QStringLiteral("/self")))
        FuzzFail("cannot make the links");
    for (int i = 0; i < count; ++i)
        Write(staging + u'/' + StagedName(i), StagedContent(i));

    const QByteArray rest = FuzzBytes(data + 1, size - 1);
    QString text;
    if (raw) {
        Write(queue, rest);
        QStringDecoder decoder(QStringConverter::Utf16LE);
        text = decoder.decode(rest);
    } else {
        text = QString::fromUtf8(rest);
        text.replace(QStringLiteral("%APP%"), app).replace(QStringLiteral("%OUT%"), outside);
        QStringEncoder encoder(QStringConverter::Utf16LE);
        Write(queue, encoder.encode(text));
    }
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();

    const QMap<QString, QByteArray> outsideBefore = FuzzFolderTree(outside);
    QMap<QString, QByteArray> appBefore = FuzzFolderTree(app);

    TUpdater::Options options;
    options.arguments = {QStringLiteral("ZAVUpdater"), program, StagedName(count - 1)};
    options.workingDir = staging;
    options.queueFile = queue;
    options.lockWaitMs = 0;
    options.restart = false;
    QStringList log;
    options.log = [&](const QString &line) { log << line; };
    TUpdater::Result result = TUpdater::InstallFailed;
    FuzzNeverThrows([&] { result = TUpdater(options).Run(); });
    const auto check = [&](bool ok, const char *what) {
        if (!ok)
            FuzzFail(std::string(what) + " (result " + std::to_string(int(result)) + ")\n" +
                     log.join(u'\n').toStdString());
    };

    check(result == TUpdater::Done || result == TUpdater::RefusedTarget || result == TUpdater::InstallFailed,
          "an outcome the queue cannot cause");
    check(FuzzFolderTree(outside) == outsideBefore, "something outside the program folder changed");
    check(QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ==
              QStringList({QStringLiteral("app"), QStringLiteral("outside"), QStringLiteral("queue")}),
          "something was made beside the program folder");
    // The old program is kept until the new one is in place, and kept beside it after.
    check(ReadAsTheSystemDoes(program) == OldProgram ||
              ReadAsTheSystemDoes(program + QStringLiteral(".zavupdate-old")) == OldProgram,
          "the old program is lost");
    QMap<QString, QByteArray> appAfter = FuzzFolderTree(app);
    appBefore.remove(QStringLiteral(".zavui.lock"));
    appAfter.remove(QStringLiteral(".zavui.lock"));
    if (result == TUpdater::RefusedTarget)
        check(appAfter == appBefore, "a refused run changed the program folder");
    if (result != TUpdater::Done)
        return 0;
    check(lines.size() == count || lines.size() == count - 1, "Done with a queue of another length");
    for (int i = 0; i < count; ++i) {
        const QString target = i < lines.size() ? lines[i] : program;
        check(ReadAsTheSystemDoes(target) == StagedContent(i),
              "Done, but a staged file is not where its line said");
    }
    return 0;
}
