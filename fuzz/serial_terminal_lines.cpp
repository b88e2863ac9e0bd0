// The serial terminal's receive path: each read of the port is 8-bit text, shown as one line
// (CR LF, CR and LF each a line break, blanks and control characters gone from both ends) and
// written to the serial log trimmed. The input's bytes are what the port delivers; a 0xFF byte
// ends one read, so one input is a run of reads. The driver's line-error counters, read before
// and after, come from the input's first 40 bytes.
// Owns: Source/Services/fSerialPort.cpp LineErrorTexts LineErrorsFromCounters ReceivedTextToLine
// Owns: Source/Foundation/uUtils.cpp TrimControls

#include "Foundation/uUtils.h"
#include "Platform/SerialLineCounters.h"
#include "Services/fSerialPort.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QString>

#include <bit>
#include <cstring>

namespace {

TSerialLineCounters CountersAt(const std::uint8_t *p)
{
    TSerialLineCounters c;
    std::uint32_t v[5];
    std::memcpy(v, p, sizeof v);
    c.brk = v[0];
    c.frame = v[1];
    c.overrun = v[2];
    c.parity = v[3];
    c.bufOverrun = v[4];
    return c;
}

void CheckLine(const QByteArray &read)
{
    const QString text = QString::fromLatin1(read);
    const QString line = ReceivedTextToLine(text);
    // One read, one line: no carriage return is left, and nothing the read did not hold appears.
    FUZZ_CHECK(!line.contains(QLatin1Char('\r')));
    FUZZ_CHECK(line.size() <= text.size());
    if (!line.isEmpty()) {
        FUZZ_CHECK(line.front().unicode() > 0x20 && line.back().unicode() > 0x20);
        for (const QChar c : line)
            FUZZ_CHECK(c.unicode() <= 0xFF && (c == QLatin1Char('\n') || read.contains(char(c.unicode()))));
    }
    // Shown again, a shown line stays as it is.
    FUZZ_CHECK(ReceivedTextToLine(line) == line);

    const QString logged = TrimControls(text);
    FUZZ_CHECK(logged.size() <= text.size() && text.contains(logged));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size >= 40) {
        const TSerialLineCounters before = CountersAt(data), after = CountersAt(data + 20);
        const std::uint32_t flags = LineErrorsFromCounters(before, after);
        // Only the errors a Linux driver counts, each when its counter moved.
        FUZZ_CHECK(bool(flags & LineError::Break) == (before.brk != after.brk));
        FUZZ_CHECK(bool(flags & LineError::Frame) == (before.frame != after.frame));
        FUZZ_CHECK(bool(flags & LineError::Overrun) == (before.overrun != after.overrun));
        FUZZ_CHECK(bool(flags & LineError::Parity) == (before.parity != after.parity));
        FUZZ_CHECK(bool(flags & LineError::RxOverflow) == (before.bufOverrun != after.bufOverrun));
        FUZZ_CHECK((flags & ~(LineError::Break | LineError::Frame | LineError::Overrun | LineError::Parity |
                              LineError::RxOverflow)) == 0);
        FUZZ_CHECK(LineErrorTexts(flags).size() == std::popcount(flags));
    }

    const QByteArray input = FuzzBytes(data, size);
    for (const QByteArray &read : input.split('\xFF'))
        CheckLine(read);
    return 0;
}
