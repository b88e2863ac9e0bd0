/*
 * Tests the serial terminal form against a pseudo-terminal pair. The fixture hands the form its
 * port list, a log sink, a fake clock and a hand-fired line-error source through
 * TFormComPort::Options, then drives it through its named child widgets. A test opens the port
 * with the open/close button and feeds bytes from the device side with receive, which waits on the
 * form's read counter. It then checks the memo, the status panels, the logged text and the rate
 * limiter. The fixture members m_ports, m_now and m_lineErrors are shared with the form through
 * the option lambdas, so a test changes them to steer what the form sees.
 */
#include "Services/fSerialPort.h"
#include "support/ProcessUntil.h"
#include "support/PtyPair.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace {

// A line-error source the test fires by hand.
class FakeLineErrors : public TLineErrorSource
{
public:
    // Keeps a pointer to a counter it does not own; in the fixture it points at m_lineErrors.
    explicit FakeLineErrors(std::uint32_t *pending) : m_pending(pending) {}
    // Returns the pending flags and clears them, so each set of flags a test raises is reported by
    // one poll only.
    std::uint32_t Poll() override { return std::exchange(*m_pending, 0); }

private:
    std::uint32_t *m_pending;
};

class SerialPortTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test needs a working pty pair, because the default port entry points at its slave
        // side.
        ASSERT_TRUE(m_pty.valid());
        // The single default entry; tests that need other ports replace m_ports before calling
        // makeForm.
        m_ports = {{QStringLiteral("pty"), m_pty.slavePath()}};
    }

    // Each lambda captures this and reads the fixture members only when the form calls it, so
    // later changes to m_now or m_lineErrors reach the form that already exists.
    std::unique_ptr<TFormComPort> makeForm()
    {
        TFormComPort::Options options;
        options.listPorts = [this] { return m_ports; };
        options.serialLog = [this](const QString &text) { m_logged << text; };
        options.clock = [this] { return m_now; };
        // Every port the form opens gets a new fake source, and all of them drain the same
        // m_lineErrors counter.
        options.lineErrors = [this](QSerialPort &) {
            return std::make_unique<FakeLineErrors>(&m_lineErrors);
        };
        auto form = std::make_unique<TFormComPort>(options);
        form->show();
        return form;
    }

    // Looks a child up by object name; a missing one fails the test with the name and comes back
    // as nullptr.
    template <class T> static T *child(TFormComPort &form, const char *name)
    {
        auto *w = form.findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // On failure the memo text is printed, since the form writes open errors there (see
    // OpenFailureLeavesTheClosedState).
    void open(TFormComPort &form)
    {
        child<QPushButton>(form, "SpeedButtonOpenClose")->click();
        ASSERT_TRUE(form.ComPort()->isOpen()) << memoText(form).toStdString();
    }

    static QString memoText(TFormComPort &form) { return child<QPlainTextEdit>(form, "Memo")->toPlainText(); }
    static QString readPanel(TFormComPort &form) { return child<QLabel>(form, "StatusPanelRead")->text(); }
    static QString writePanel(TFormComPort &form) { return child<QLabel>(form, "StatusPanelWrite")->text(); }

    // Sends bytes from the device side and waits until the terminal has read them all.
    void receive(TFormComPort &form, const QByteArray &bytes)
    {
        // The target is taken before writing, so bytes that were already counted cannot end the
        // wait early.
        const std::uint32_t target = form.ReadCount() + std::uint32_t(bytes.size());
        ASSERT_TRUE(m_pty.write(bytes));
        ASSERT_TRUE(ProcessUntil([&] { return form.ReadCount() >= target; }));
    }

    PtyPair m_pty;
    QList<TSerialPortEntry> m_ports;
    QStringList m_logged;
    // Fake clock value handed to the form; tests move it forward to expire the limiter window.
    std::uint64_t m_now = 1000;
    // Line-error flags waiting to be returned by the next Poll.
    std::uint32_t m_lineErrors = 0;
};

TEST_F(SerialPortTest, FiftyLinesShowElevenEventsButCountAndLogAll)
{
    auto form = makeForm();
    // Logging is turned on before opening, so the very first line already goes to the log sink.
    child<QCheckBox>(*form, "chkSerialToFile")->setChecked(true);
    open(*form);
    for (int i = 0; i < 50; ++i)
        receive(*form, "line\r"); // each after the previous was read: a pty may merge writes

    auto *memo = child<QPlainTextEdit>(*form, "Memo");
    // The clock does not move, so while its window runs the limiter lets only the first 11 of the
    // 50 events into the memo.
    EXPECT_EQ(memo->blockCount(), 11);
    for (int i = 0; i < memo->blockCount(); ++i)
        EXPECT_EQ(memo->document()->findBlockByNumber(i).text(), QStringLiteral("line")) << i;
    // All bytes still count: 50 lines of 5 bytes each is 250.
    EXPECT_EQ(form->ReadCount(), 250u);
    EXPECT_EQ(readPanel(*form), QStringLiteral("Read bytes: 250"));
    ASSERT_EQ(m_logged.size(), 50);
    // The device sent a bare \r, yet the logged line ends in \r\n.
    EXPECT_EQ(m_logged.front(), QStringLiteral("line\r\n"));

    // Once the window has run its 15 s, the next event shows again.
    m_now += TFormComPort::RxRateMs;
    // The purge is called directly so that entries older than the window, as measured by the fake
    // clock, are dropped before the next event.
    form->Rlimiter()->PurgeExpired();
    receive(*form, "next\r");
    EXPECT_EQ(memo->blockCount(), 12);
    EXPECT_EQ(memo->document()->lastBlock().text(), QStringLiteral("next"));
}

// Each of \r, \n and \r\n becomes a single break, a trailing break is dropped, surrounding blanks
// are trimmed, and an empty line between two breaks is kept.
TEST_F(SerialPortTest, LineBreaksOfEveryKindBecomeOne)
{
    const struct
    {
        const char *in;
        const char *out;
    } cases[] = {
        {"abc\r", "abc"},         {"a\r\nb", "a\nb"},      {"a\rb", "a\nb"}, {"a\nb", "a\nb"},
        {"a\r\n\r\nb", "a\n\nb"}, {" \t x y \r\n", "x y"}, {"\r\n", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ReceivedTextToLine(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;

    auto form = makeForm();
    open(*form);
    // One read holding a break fills two memo blocks.
    receive(*form, "a\r\nb");
    EXPECT_EQ(memoText(*form), QStringLiteral("a\nb"));
    EXPECT_EQ(child<QPlainTextEdit>(*form, "Memo")->blockCount(), 2);
    // 8-bit text: every byte is one character.
    receive(*form, "\xB0\xE9");
    EXPECT_EQ(child<QPlainTextEdit>(*form, "Memo")->document()->lastBlock().text(), QString::fromUtf8("°é"));
}

// A key press goes to the port as one byte, while the memo stays empty because nothing is echoed.
TEST_F(SerialPortTest, TypingSendsTheCharacterWithoutEcho)
{
    auto form = makeForm();
    open(*form);
    auto *memo = child<QPlainTextEdit>(*form, "Memo");
    ASSERT_TRUE(memo->isEnabled());
    QTest::keyClick(memo, Qt::Key_X, Qt::NoModifier);
    QByteArray got;
    // Output may arrive in pieces, so it is gathered on every pass until something is there and
    // the write counter has moved.
    ASSERT_TRUE(ProcessUntil([&] {
        got += m_pty.readAvailable();
        return !got.isEmpty() && form->WriteCount() >= 1;
    }));
    EXPECT_EQ(got, QByteArray("x"));
    EXPECT_EQ(writePanel(*form), QStringLiteral("Write bytes: 1"));
    EXPECT_EQ(memoText(*form), QString());
}

TEST_F(SerialPortTest, OpenAndCloseSwitchTheControls)
{
    auto form = makeForm();
    auto *button = child<QPushButton>(*form, "SpeedButtonOpenClose");
    auto *list = child<QComboBox>(*form, "ComboBoxDeviceName");
    auto *memo = child<QPlainTextEdit>(*form, "Memo");
    EXPECT_EQ(readPanel(*form), QStringLiteral("Read bytes: 0"));
    EXPECT_EQ(writePanel(*form), QStringLiteral("Write bytes: 0"));
    EXPECT_EQ(button->text(), QStringLiteral("Open"));
    EXPECT_TRUE(list->isEnabled());
    EXPECT_FALSE(memo->isEnabled());

    open(*form);
    EXPECT_EQ(button->text(), QStringLiteral("Close"));
    EXPECT_FALSE(list->isEnabled());
    EXPECT_TRUE(memo->isEnabled());
    // The limiter runs only while the port is open.
    EXPECT_TRUE(form->Rlimiter()->Started());

    button->click();
    EXPECT_FALSE(form->ComPort()->isOpen());
    EXPECT_EQ(button->text(), QStringLiteral("Open"));
    EXPECT_TRUE(list->isEnabled());
    EXPECT_FALSE(memo->isEnabled());
    EXPECT_FALSE(form->Rlimiter()->Started());
}

// The list is sorted by name without regard to case, so ttyusb0 comes before ttyUSB1, whatever
// order the ports were listed in.
TEST_F(SerialPortTest, PortsAreListedByNameAndTheFirstIsChosen)
{
    m_ports = {{QStringLiteral("ttyUSB1"), QStringLiteral("/dev/ttyUSB1")},
               {QStringLiteral("ttyACM0"), QStringLiteral("/dev/ttyACM0")},
               {QStringLiteral("ttyusb0"), QStringLiteral("/dev/ttyusb0")}};
    auto form = makeForm();
    auto *list = child<QComboBox>(*form, "ComboBoxDeviceName");
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->itemText(0), QStringLiteral("ttyACM0"));
    EXPECT_EQ(list->itemText(1), QStringLiteral("ttyusb0"));
    EXPECT_EQ(list->itemText(2), QStringLiteral("ttyUSB1"));
    EXPECT_EQ(list->currentIndex(), 0);
    // The port takes the entry's name, not its path.
    EXPECT_EQ(form->ComPort()->portName(), QStringLiteral("ttyACM0"));
    list->setCurrentIndex(2);
    EXPECT_EQ(form->ComPort()->portName(), QStringLiteral("ttyUSB1"));
}

TEST_F(SerialPortTest, OpenFailureLeavesTheClosedState)
{
    // A path that does not exist makes the open fail.
    m_ports = {{QStringLiteral("gone"), QStringLiteral("/dev/zav-no-such-port")}};
    auto form = makeForm();
    child<QPushButton>(*form, "SpeedButtonOpenClose")->click();
    EXPECT_FALSE(form->ComPort()->isOpen());
    // The failure message names the path and then gives the error text.
    EXPECT_TRUE(memoText(*form).startsWith(QStringLiteral("Cannot open /dev/zav-no-such-port: ")))
        << memoText(*form).toStdString();
    EXPECT_EQ(child<QPushButton>(*form, "SpeedButtonOpenClose")->text(), QStringLiteral("Open"));
    EXPECT_TRUE(child<QComboBox>(*form, "ComboBoxDeviceName")->isEnabled());
}

TEST_F(SerialPortTest, NoPortsDisableListAndButtons)
{
    // With no ports at all, every control that needs a port is disabled.
    m_ports.clear();
    auto form = makeForm();
    EXPECT_FALSE(child<QComboBox>(*form, "ComboBoxDeviceName")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*form, "SpeedButtonOpenClose")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*form, "SpeedButtonConfig")->isEnabled());
}

TEST_F(SerialPortTest, HiddenWindowKeepsThePortOpenAndLogging)
{
    auto form = makeForm();
    child<QCheckBox>(*form, "chkSerialToFile")->setChecked(true);
    open(*form);
    // Closing the window only hides it; the port stays open and its data is still logged.
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->ComPort()->isOpen());
    receive(*form, "still here\r\n");
    // Exactly one entry arrives, and a \r\n the device sends is logged as it came.
    EXPECT_EQ(m_logged, QStringList{QStringLiteral("still here\r\n")});

    // Shown again: the open port stays selected and the list stays locked.
    form->show();
    EXPECT_EQ(child<QPushButton>(*form, "SpeedButtonOpenClose")->text(), QStringLiteral("Close"));
    EXPECT_FALSE(child<QComboBox>(*form, "ComboBoxDeviceName")->isEnabled());
}

TEST_F(SerialPortTest, DestroyingTheWindowClosesThePort)
{
    auto form = makeForm();
    open(*form);
    EXPECT_FALSE(m_pty.slaveClosed());
    form.reset();
    // Destroying the form releases the slave side of the pty.
    EXPECT_TRUE(m_pty.slaveClosed());
}

// A device that went away reads as end of file, and Qt names that error after whatever errno the GUI
// thread held last, which depends on what its event loop did just before (a busy machine changes it):
// each of these is set as the hang-up is read.
TEST_F(SerialPortTest, ADeviceThatGoesAwayClosesThePortWithAnErrorLine)
{
    // Each errno value gets a fresh pty and a fresh form, so no state carries over from one pass
    // to the next.
    for (const int lastErrno : {EAGAIN, 0, ENOENT}) {
        SCOPED_TRACE(lastErrno);
        PtyPair pty;
        ASSERT_TRUE(pty.valid());
        m_ports = {{QStringLiteral("pty"), pty.slavePath()}};
        auto form = makeForm();
        open(*form);
        ASSERT_TRUE(pty.write("abc\r"));
        // All four bytes are read before the hang-up, so the memo already holds a line when the
        // error comes.
        ASSERT_TRUE(ProcessUntil([&] { return form->ReadCount() >= 4; }));
        pty.closeMaster();
        errno = lastErrno;
        ASSERT_TRUE(ProcessUntil([&] { return !form->ComPort()->isOpen(); }));
        const QString text = memoText(*form);
        // Whatever errno held, exactly one error line is written, and it carries the ResourceError
        // code at the start of its own line.
        EXPECT_EQ(text.count(QStringLiteral("Error ")), 1) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("\nError %1: ").arg(int(QSerialPort::ResourceError))))
            << text.toStdString();
        EXPECT_EQ(child<QPushButton>(*form, "SpeedButtonOpenClose")->text(), QStringLiteral("Open"));
        EXPECT_TRUE(child<QComboBox>(*form, "ComboBoxDeviceName")->isEnabled());
        // The port closes itself, and the controls and the limiter go back to the closed state.
        EXPECT_FALSE(form->Rlimiter()->Started());
    }
}

// LineErrorTexts lists the texts in a fixed order of its own, whatever the bit order of the flags,
// so Overrun comes before Parity.
TEST_F(SerialPortTest, LineErrorsAreInsertedInTheirOrder)
{
    const struct
    {
        std::uint32_t flags;
        QStringList texts;
    } cases[] = {
        {0, {}},
        {LineError::Parity | LineError::Overrun, {"Overrun error", "Parity error"}},
        {0x7FF,
         {"Break detected", "Device not selected", "Frame error", "IO error", "Mode error", "Out of paper",
          "Overrun error", "Device timeout", "Receiver overflow", "Parity error", "Transmitter full"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LineErrorTexts(c.flags), c.texts) << c.flags;

    TSerialLineCounters before{1, 2, 3, 4, 5};
    TSerialLineCounters after = before;
    // Counters that did not change give no flags; each counter that went up gives its flag, so brk
    // maps to Break, bufOverrun to RxOverflow, and so on.
    EXPECT_EQ(LineErrorsFromCounters(before, after), 0u);
    after.brk++, after.parity++, after.bufOverrun++;
    EXPECT_EQ(LineErrorsFromCounters(before, after),
              LineError::Break | LineError::Parity | LineError::RxOverflow);
    after = before;
    after.frame++, after.overrun++;
    EXPECT_EQ(LineErrorsFromCounters(before, after), LineError::Frame | LineError::Overrun);

    // Polled from the source while the port is open.
    auto form = makeForm();
    open(*form);
    receive(*form, "abc\r");
    // The flags are raised after data was read, and the fake source reports them on the next poll.
    m_lineErrors = LineError::Parity | LineError::Overrun;
    ASSERT_TRUE(ProcessUntil([&] { return memoText(*form).contains(QStringLiteral("Parity error")); }));
    const QString text = memoText(*form);
    // Both texts land on consecutive memo lines in the order LineErrorTexts gives.
    EXPECT_TRUE(text.contains(QStringLiteral("Overrun error\nParity error"))) << text.toStdString();
}

TEST_F(SerialPortTest, SettingsDialogWritesThePort)
{
    auto form = makeForm();
    // The config button opens the settings dialog as a child of the form.
    child<QPushButton>(*form, "SpeedButtonConfig")->click();
    auto *dialog = form->findChild<TFormComPortConfig *>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    auto *baud = dialog->findChild<QComboBox *>(QStringLiteral("ComboBoxBaudRate"));
    auto *parity = dialog->findChild<QComboBox *>(QStringLiteral("ComboBoxParity"));
    ASSERT_NE(baud, nullptr);
    ASSERT_NE(parity, nullptr);
    EXPECT_EQ(baud->currentData().toInt(), 9600);
    baud->setCurrentIndex(baud->findData(115200));
    parity->setCurrentIndex(parity->findData(int(QSerialPort::EvenParity)));
    // Accepting writes baud rate and parity into the port while it is still closed.
    dialog->accept();
    EXPECT_EQ(form->ComPort()->baudRate(), 115200);
    EXPECT_EQ(form->ComPort()->parity(), QSerialPort::EvenParity);
    open(*form);
    // Opening the port keeps the settings the dialog wrote.
    EXPECT_EQ(form->ComPort()->baudRate(), 115200);
}

} // namespace
