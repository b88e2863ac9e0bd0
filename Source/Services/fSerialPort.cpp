/*
 * Implements a serial terminal window on QSerialPort, its port-settings dialog, and helpers that
 * turn driver line counters into error texts. Opening a port registers its descriptor to be
 * dropped at fork, starts the receive limiter and starts a timer that polls a line-error source;
 * closing undoes these steps in reverse. Received bytes light the RX lamp, pass the rate limiter
 * into the read-only memo, optionally go to the serial log and add to the read counter. Keys typed
 * in the memo are written to the port under a write time-out. Port errors and line errors go on
 * their own lines at the memo's caret. Port listing, logging and the line-error source come from
 * Options, and the system versions fill any that are empty.
 */
#include "Services/fSerialPort.h"

#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"
#include "Platform/SerialHangUp.h"
#include "Platform/uForkDrop.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kFormWidth = 800;
constexpr int kFormHeight = 500;
constexpr int kComboItemHeight = 22;
constexpr int kReadPanelWidth = 300;
constexpr int kWritePanelWidth = 150;
// The pair the receive events are counted under in the terminal's own limiter.
constexpr std::uint32_t kRxPid = 1;
constexpr std::uint32_t kRxPacketId = 100;

// Lamp styles: lit while traffic is recent, and dark once the lamp timer runs out.
const QString kLampLit = QStringLiteral("background-color: red; color: white;");
const QString kLampOff = QStringLiteral("background-color: maroon; color: silver;");

struct LineErrorText
{
    std::uint32_t flag;
    const char *text;
};
// One text per flag bit; the table order is the order LineErrorTexts lists them in.
constexpr LineErrorText kLineErrorTexts[] = {
    {LineError::Break, "Break detected"},
    {LineError::DeviceNotSelected, "Device not selected"},
    {LineError::Frame, "Frame error"},
    {LineError::IO, "IO error"},
    {LineError::Mode, "Mode error"},
    {LineError::OutOfPaper, "Out of paper"},
    {LineError::Overrun, "Overrun error"},
    {LineError::DeviceTimeout, "Device timeout"},
    {LineError::RxOverflow, "Receiver overflow"},
    {LineError::Parity, "Parity error"},
    {LineError::TxFull, "Transmitter full"},
};

// Combo drop-down items of a fixed height.
class TFixedHeightItemDelegate : public QStyledItemDelegate
{
public:
    TFixedHeightItemDelegate(int height, QObject *parent) : QStyledItemDelegate(parent), m_height(height) {}
    // Keeps the width the base style computes and forces only the height.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(m_height);
        return size;
    }

private:
    int m_height;
};

class TDriverLineErrorSource : public TLineErrorSource
{
public:
    // The first read is the baseline; when it fails, m_available stays false and Poll always
    // answers 0.
    explicit TDriverLineErrorSource(int fd) : m_fd(fd) { m_available = ReadSerialLineCounters(m_fd, m_last); }

    std::uint32_t Poll() override
    {
        TSerialLineCounters now;
        if (!m_available || !ReadSerialLineCounters(m_fd, now))
            return 0;
        // Only change since the previous poll counts: a frame counter going from 3 to 5 sets the
        // Frame flag once, however many errors there were.
        const std::uint32_t flags = LineErrorsFromCounters(m_last, now);
        m_last = now;
        return flags;
    }

private:
    int m_fd;
    bool m_available = false;
    TSerialLineCounters m_last;
};

QString errorLine(int code, const QString &message)
{
    // Code 7 and "x" give "Error 7: x".
    return QStringLiteral("Error ") + QString::number(code) + QStringLiteral(": ") + message;
}

} // namespace

// Flags holding Break and Parity give "Break detected", then "Parity error", in table order; zero
// gives an empty list.
QStringList LineErrorTexts(std::uint32_t flags)
{
    QStringList texts;
    for (const LineErrorText &e : kLineErrorTexts) {
        if (flags & e.flag)
            texts << QString::fromLatin1(e.text);
    }
    return texts;
}

// Only these five counters are compared, so only these five flags can come from the driver; any
// difference in a count sets its flag.
std::uint32_t LineErrorsFromCounters(const TSerialLineCounters &before, const TSerialLineCounters &after)
{
    std::uint32_t flags = 0;
    if (after.brk != before.brk)
        flags |= LineError::Break;
    if (after.frame != before.frame)
        flags |= LineError::Frame;
    if (after.overrun != before.overrun)
        flags |= LineError::Overrun;
    if (after.parity != before.parity)
        flags |= LineError::Parity;
    if (after.bufOverrun != before.bufOverrun)
        flags |= LineError::RxOverflow;
    return flags;
}

QString ReceivedTextToLine(const QString &text)
{
    QString line = text;
    // CRLF is replaced first so that the pair becomes one newline, not two: "a\r\nb\rc" becomes
    // "a\nb\nc" before TrimControls.
    line.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    line.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return TrimControls(line);
}

std::unique_ptr<TLineErrorSource> CreateDriverLineErrorSource(int fd)
{
    return std::make_unique<TDriverLineErrorSource>(fd);
}

QList<TSerialPortEntry> SystemSerialPorts()
{
    QList<TSerialPortEntry> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        ports.append({info.portName(), info.systemLocation()});
    return ports;
}

// ---- settings dialog -------------------------------------------------------------------------

TFormComPortConfig::TFormComPortConfig(QSerialPort *port, QWidget *parent)
    : TFormBase<QDialog>(parent), m_port(port)
{
    setObjectName(QStringLiteral("FormComPortConfig"));
    setWindowTitle(QStringLiteral("Port settings"));
    auto *form = new QFormLayout(this);
    // Adds a labelled row to the form and returns its combo box, owned by the dialog.
    const auto combo = [this, form](const char *name, const QString &label) {
        auto *box = new QComboBox(this);
        box->setObjectName(QString::fromLatin1(name));
        form->addRow(label, box);
        return box;
    };
    ComboBoxBaudRate = combo("ComboBoxBaudRate", QStringLiteral("Baud rate"));
    // Item data holds the numeric value; LoadFromPort and ApplyToPort match on the data, not on
    // the shown text.
    for (qint32 rate : QSerialPortInfo::standardBaudRates())
        ComboBoxBaudRate->addItem(QString::number(rate), rate);
    ComboBoxDataBits = combo("ComboBoxDataBits", QStringLiteral("Data bits"));
    for (QSerialPort::DataBits bits :
         {QSerialPort::Data5, QSerialPort::Data6, QSerialPort::Data7, QSerialPort::Data8})
        ComboBoxDataBits->addItem(QString::number(int(bits)), int(bits));
    ComboBoxParity = combo("ComboBoxParity", QStringLiteral("Parity"));
    ComboBoxParity->addItem(QStringLiteral("None"), int(QSerialPort::NoParity));
    ComboBoxParity->addItem(QStringLiteral("Even"), int(QSerialPort::EvenParity));
    ComboBoxParity->addItem(QStringLiteral("Odd"), int(QSerialPort::OddParity));
    ComboBoxParity->addItem(QStringLiteral("Space"), int(QSerialPort::SpaceParity));
    ComboBoxParity->addItem(QStringLiteral("Mark"), int(QSerialPort::MarkParity));
    ComboBoxStopBits = combo("ComboBoxStopBits", QStringLiteral("Stop bits"));
    ComboBoxStopBits->addItem(QStringLiteral("1"), int(QSerialPort::OneStop));
    ComboBoxStopBits->addItem(QStringLiteral("1.5"), int(QSerialPort::OneAndHalfStop));
    ComboBoxStopBits->addItem(QStringLiteral("2"), int(QSerialPort::TwoStop));
    ComboBoxFlowControl = combo("ComboBoxFlowControl", QStringLiteral("Flow control"));
    ComboBoxFlowControl->addItem(QStringLiteral("None"), int(QSerialPort::NoFlowControl));
    ComboBoxFlowControl->addItem(QStringLiteral("Hardware (RTS/CTS)"), int(QSerialPort::HardwareControl));
    ComboBoxFlowControl->addItem(QStringLiteral("Software (XON/XOFF)"), int(QSerialPort::SoftwareControl));

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("ButtonBox"));
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Settings reach the port only on accept; Cancel leaves the port as it was.
    connect(this, &QDialog::accepted, this,
            [this] { CatchAndLog("ComPortConfig", [this] { ApplyToPort(); }); });
}

void TFormComPortConfig::LoadFromPort()
{
    // A port at 250000 baud with no such item gets one appended and selected; the next load finds
    // that item.
    const auto select = [](QComboBox *box, int value) {
        const int index = box->findData(value);
        if (index >= 0) {
            box->setCurrentIndex(index);
        } else {
            // A rate the standard list lacks stays selectable.
            box->addItem(QString::number(value), value);
            box->setCurrentIndex(box->count() - 1);
        }
    };
    select(ComboBoxBaudRate, m_port->baudRate());
    select(ComboBoxDataBits, int(m_port->dataBits()));
    select(ComboBoxParity, int(m_port->parity()));
    select(ComboBoxStopBits, int(m_port->stopBits()));
    select(ComboBoxFlowControl, int(m_port->flowControl()));
}

void TFormComPortConfig::ApplyToPort()
{
    // A setting the open port refuses is reported through the port's error signal.
    m_port->setBaudRate(ComboBoxBaudRate->currentData().toInt());
    m_port->setDataBits(QSerialPort::DataBits(ComboBoxDataBits->currentData().toInt()));
    m_port->setParity(QSerialPort::Parity(ComboBoxParity->currentData().toInt()));
    m_port->setStopBits(QSerialPort::StopBits(ComboBoxStopBits->currentData().toInt()));
    m_port->setFlowControl(QSerialPort::FlowControl(ComboBoxFlowControl->currentData().toInt()));
}

// ---- terminal --------------------------------------------------------------------------------

TFormComPort::TFormComPort(Options options, QWidget *parent) : TForm(parent), m_options(std::move(options))
{
    // Each empty option gets the system version: the port list, the serial log file and the
    // driver's line counters.
    if (!m_options.listPorts)
        m_options.listPorts = [] { return SystemSerialPorts(); };
    if (!m_options.serialLog)
        m_options.serialLog = [](const QString &text) { SerialLog(text); };
    if (!m_options.lineErrors)
        m_options.lineErrors = [](QSerialPort &port) {
            // The port's handle is its descriptor; it is read when the line-error source is made,
            // right after the port opens.
            return CreateDriverLineErrorSource(int(port.handle()));
        };
    // AfterConstruction walks the children FormCreate made, so the two must run in this order.
    FormCreate();
    AfterConstruction();
}

TFormComPort::~TFormComPort()
{
    // The orderly end closes the port (the kernel would too, but drivers see a clean close).
    if (m_comPort->isOpen()) {
        // The fork registration is dropped while the handle is still valid, before close ends the
        // descriptor.
        ForgetAtFork(int(m_comPort->handle()));
        m_comPort->close();
    }
}

void TFormComPort::FormCreate()
{
    setObjectName(QStringLiteral("FormComPort"));
    setWindowTitle(QStringLiteral("ZAV Com Reader"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(kFormWidth, kFormHeight);

    ComboBoxDeviceName = new QComboBox(this);
    ComboBoxDeviceName->setObjectName(QStringLiteral("ComboBoxDeviceName"));
    ComboBoxDeviceName->setMinimumWidth(160);
    // These controls stay disabled until FormShow finds at least one port.
    ComboBoxDeviceName->setEnabled(false);
    SpeedButtonConfig = new QPushButton(QStringLiteral("Config ..."), this);
    SpeedButtonConfig->setObjectName(QStringLiteral("SpeedButtonConfig"));
    SpeedButtonConfig->setEnabled(false);
    SpeedButtonOpenClose = new QPushButton(QStringLiteral("Open"), this);
    SpeedButtonOpenClose->setObjectName(QStringLiteral("SpeedButtonOpenClose"));
    SpeedButtonOpenClose->setEnabled(false);
    chkSerialToFile = new QCheckBox(QStringLiteral("Log to file (logs/serial.log)"), this);
    chkSerialToFile->setObjectName(QStringLiteral("chkSerialToFile"));
    const auto lamp = [this](const char *name, const QString &caption) {
        auto *label = new QLabel(caption, this);
        label->setObjectName(QString::fromLatin1(name));
        label->setAlignment(Qt::AlignCenter);
        label->setFixedSize(32, 20);
        label->setStyleSheet(kLampOff);
        return label;
    };
    PanelRXLed = lamp("PanelRXLed", QStringLiteral("RX"));
    PanelTXLed = lamp("PanelTXLed", QStringLiteral("TX"));

    auto *top = new QHBoxLayout;
    top->addWidget(ComboBoxDeviceName);
    top->addWidget(SpeedButtonConfig);
    top->addWidget(SpeedButtonOpenClose);
    top->addWidget(chkSerialToFile);
    top->addStretch();
    top->addWidget(PanelRXLed);
    top->addWidget(PanelTXLed);

    Memo = new QPlainTextEdit(this);
    Memo->setObjectName(QStringLiteral("Memo"));
    Memo->setReadOnly(true);
    Memo->setEnabled(false);
    Memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo->setFont(QFont(QStringLiteral("Arial Narrow")));
    QPalette memoPalette = Memo->palette();
    memoPalette.setColor(QPalette::Text, QColor(0xC0, 0xC0, 0xC0));
    Memo->setPalette(memoPalette);
    Memo->installEventFilter(this);

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setSizeGripEnabled(false);
    m_readPanel = new QLabel(StatusBar);
    m_readPanel->setObjectName(QStringLiteral("StatusPanelRead"));
    m_readPanel->setFixedWidth(kReadPanelWidth);
    m_writePanel = new QLabel(StatusBar);
    m_writePanel->setObjectName(QStringLiteral("StatusPanelWrite"));
    m_writePanel->setFixedWidth(kWritePanelWidth);
    StatusBar->addWidget(m_readPanel);
    StatusBar->addWidget(m_writePanel);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(Memo, 1);
    layout->addWidget(StatusBar);

    const auto timer = [this](const char *name, int ms, bool singleShot) {
        auto *t = new QTimer(this);
        t->setObjectName(QString::fromLatin1(name));
        t->setInterval(ms);
        t->setSingleShot(singleShot);
        return t;
    };
    // Single-shot: each new byte restarts its lamp's timer, so a lamp goes dark LampMs after the
    // last traffic.
    m_rxLampTimer = timer("RXLedTimer", LampMs, true);
    m_txLampTimer = timer("TXLedTimer", LampMs, true);
    m_writeTimeout = timer("WriteTimeoutTimer", WriteTimeoutConstMs, true);
    // Repeating: it polls the line counters the whole time the port is open.
    m_lineErrorTimer = timer("LineErrorTimer", LineErrorPollMs, false);
    connect(m_rxLampTimer, &QTimer::timeout, this, [this] { PanelRXLed->setStyleSheet(kLampOff); });
    connect(m_txLampTimer, &QTimer::timeout, this, [this] { PanelTXLed->setStyleSheet(kLampOff); });
    connect(m_writeTimeout, &QTimer::timeout, this,
            [this] { CatchAndLog("WriteTimedOut", [this] { WriteTimedOut(); }); });
    connect(m_lineErrorTimer, &QTimer::timeout, this,
            [this] { CatchAndLog("ComPortLineError", [this] { PollLineErrors(); }); });

    m_comPort = new QSerialPort(this);
    m_comPort->setObjectName(QStringLiteral("ComPort"));
    // Bounds how much unread input the port buffers internally.
    m_comPort->setReadBufferSize(InputBufferBytes);
    connect(m_comPort, &QSerialPort::readyRead, this,
            [this] { CatchAndLog("ComPortRxChar", [this] { ComPortRxChar(); }); });
    connect(m_comPort, &QSerialPort::bytesWritten, this,
            [this](qint64 n) { CatchAndLog("ComPortAfterWrite", [&] { ComPortAfterWrite(n); }); });
    connect(m_comPort, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        CatchAndLog("ComPortError", [&] { ComPortError(error); });
    });

    // The limiter uses the clock given in the options.
    m_rlimiter = new TRateLimiter(this, m_options.clock);
    m_rlimiter->setObjectName(QStringLiteral("Rlimiter"));
    m_rlimiter->SetRate(RxRateMs);
    m_rlimiter->SetLimit(RxLimit);
    m_rlimiter->SetEnabled(true);

    connect(ComboBoxDeviceName, &QComboBox::currentIndexChanged, this,
            [this] { CatchAndLog("ComboBoxDeviceNameChange", [this] { ComboBoxDeviceNameChange(); }); });
    connect(SpeedButtonOpenClose, &QPushButton::clicked, this, [this] { SpeedButtonOpenCloseClick(); });
    connect(SpeedButtonConfig, &QPushButton::clicked, this,
            [this] { CatchAndLog("SpeedButtonConfigClick", [this] { SpeedButtonConfigClick(); }); });
}

void TFormComPort::AfterConstruction()
{
    for (QObject *child : findChildren<QObject *>())
        RegisterTimerInterval(objectName(), child);
    for (QComboBox *box : findChildren<QComboBox *>())
        box->setItemDelegate(new TFixedHeightItemDelegate(ScaleByPPI(kComboItemHeight), box));
}

void TFormComPort::showEvent(QShowEvent *event)
{
    TForm::showEvent(event);
    // Centred only on the first show; later shows keep the position the user chose.
    if (!m_centered) {
        m_centered = true;
        CenterWindow(this);
    }
    CatchAndLog("FormComPort.FormShow", [this] { FormShow(); });
}

void TFormComPort::FormShow()
{
    QList<TSerialPortEntry> ports = m_options.listPorts();
    // Case-insensitive name order: "ttyS1" comes before "TTYUSB0".
    std::sort(ports.begin(), ports.end(), [](const TSerialPortEntry &a, const TSerialPortEntry &b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    {
        // Blocked so that clearing and refilling fire no index-change handler on each step.
        const QSignalBlocker block(ComboBoxDeviceName);
        ComboBoxDeviceName->clear();
        for (const TSerialPortEntry &port : ports)
            ComboBoxDeviceName->addItem(port.name, port.location);
    }
    if (!ports.isEmpty()) {
        // An open port stays the selected one; otherwise the first.
        int index = 0;
        if (m_comPort->isOpen())
            index = std::max(0, ComboBoxDeviceName->findData(m_openLocation));
        {
            const QSignalBlocker block(ComboBoxDeviceName);
            ComboBoxDeviceName->setCurrentIndex(index);
        }
        ComboBoxDeviceName->setEnabled(true);
        SpeedButtonConfig->setEnabled(true);
        SpeedButtonOpenClose->setEnabled(true);
        // Called directly, since the signal was blocked while the index was set.
        ComboBoxDeviceNameChange();
    } else {
        ComboBoxDeviceName->setEnabled(false);
        SpeedButtonConfig->setEnabled(false);
        // With no ports listed, the open/close button stays enabled only so that an open port can
        // still be closed.
        SpeedButtonOpenClose->setEnabled(m_comPort->isOpen());
    }
    // Adding zero redraws both counter panels without changing the counts.
    AddReadCount(0);
    AddWriteCount(0);
    UpdateControls();
}

void TFormComPort::ComboBoxDeviceNameChange()
{
    // The open port keeps its device; the new name applies at the next open.
    if (m_comPort->isOpen() || ComboBoxDeviceName->currentIndex() < 0)
        return;
    m_comPort->setPortName(ComboBoxDeviceName->currentData().toString());
}

void TFormComPort::SpeedButtonOpenCloseClick()
{
    try {
        if (m_comPort->isOpen())
            ClosePort();
        else
            OpenPort();
    } catch (const std::exception &e) {
        // A failed open is logged as a warning, shown in the memo, and the controls are refreshed.
        const QString message = QString::fromUtf8(e.what());
        LogMsg(LogLevel::Warn, QStringLiteral("Serial port: ") + message, false);
        Memo->appendPlainText(message);
        UpdateControls();
    }
}

void TFormComPort::OpenPort()
{
    // Errors the port signals during open are ignored by ComPortError; the throw below reports the
    // failure once.
    m_opening = true;
    const bool opened = m_comPort->open(QIODevice::ReadWrite);
    m_opening = false;
    if (!opened) {
        QString message = QStringLiteral("Cannot open ") + ComboBoxDeviceName->currentData().toString() +
                          QStringLiteral(": ") + m_comPort->errorString();
        if (m_comPort->error() == QSerialPort::PermissionError)
            message += QStringLiteral(" (the user must be in the dialout group)");
        // Cleared so that the stale error does not stay on the port after the throw.
        m_comPort->clearError();
        throw std::runtime_error(message.toStdString());
    }
    // The port is the program's: a process a plug-in forks must not keep it open.
    DropAtFork(int(m_comPort->handle()));
    // Remembered so that FormShow can reselect this port when the list is rebuilt.
    m_openLocation = ComboBoxDeviceName->currentData().toString();
    m_rlimiter->Start();
    // The source is made after open because it needs the descriptor; its constructor reads the
    // baseline counters.
    m_lineErrors = m_options.lineErrors(*m_comPort);
    m_lineErrorTimer->start();
    ComPortAfterOpen();
}

void TFormComPort::ClosePort()
{
    // Teardown runs in reverse of OpenPort: polling stops before the source is freed, and the fork
    // registration goes before the descriptor closes.
    m_lineErrorTimer->stop();
    m_lineErrors.reset();
    m_writeTimeout->stop();
    ForgetAtFork(int(m_comPort->handle()));
    m_comPort->close();
    m_rlimiter->Stop();
    ComPortAfterClose();
}

void TFormComPort::SpeedButtonConfigClick()
{
    // Made once and reused; LoadFromPort refreshes its combos each time, and open() shows it
    // window-modal without blocking.
    if (m_config == nullptr) {
        m_config = new TFormComPortConfig(m_comPort, this);
    }
    m_config->LoadFromPort();
    m_config->open();
}

void TFormComPort::ComPortAfterOpen()
{
    UpdateControls();
}

void TFormComPort::ComPortAfterClose()
{
    UpdateControls();
}

void TFormComPort::UpdateControls()
{
    // A hidden window skips the refresh; FormShow runs it on the next show.
    if (!isVisible())
        return;
    const bool open = m_comPort->isOpen();
    SpeedButtonOpenClose->setText(open ? QStringLiteral("Close") : QStringLiteral("Open"));
    Memo->setEnabled(open);
    if (open)
        Memo->setFocus();
    // The device cannot be changed while the port is open, and there must be something to pick.
    ComboBoxDeviceName->setEnabled(!open && ComboBoxDeviceName->count() > 0);
}

void TFormComPort::ComPortRxChar()
{
    const QByteArray bytes = m_comPort->readAll();
    // readyRead can arrive with nothing left to read.
    if (bytes.isEmpty())
        return;
    LightLamp(PanelRXLed, m_rxLampTimer);
    // 8-bit text: one byte is one character, so text split across reads loses nothing.
    const QString text = QString::fromLatin1(bytes);
    // The limiter gates only the memo: the lamp, the serial log and the byte count still see every
    // read.
    if (!m_rlimiter->Check(kRxPid, kRxPacketId))
        Memo->appendPlainText(ReceivedTextToLine(text));
    if (chkSerialToFile->isChecked())
        m_options.serialLog(TrimControls(text) + QStringLiteral("\r\n"));
    AddReadCount(static_cast<std::uint32_t>(bytes.size()));
}

bool TFormComPort::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Memo && event->type() == QEvent::KeyPress) {
        const QString text = static_cast<QKeyEvent *>(event)->text();
        // Keys with no text, such as arrows and Page Up, fall through to the base handling, so the
        // memo still scrolls.
        if (!text.isEmpty()) {
            MemoKeyPress(text);
            return true;
        }
    }
    return TForm::eventFilter(watched, event);
}

void TFormComPort::MemoKeyPress(const QString &text)
{
    if (!m_comPort->isOpen())
        return;
    // Nothing is echoed: what the peer sends back is what shows.
    const QByteArray bytes = text.toLatin1();
    if (m_comPort->write(bytes) < 0)
        return; // reported through the error signal
    // The time-out grows with what is still pending: 10 queued bytes allow 10 ×
    // WriteTimeoutPerCharMs + WriteTimeoutConstMs, and each key press restarts it.
    m_writeTimeout->start(WriteTimeoutPerCharMs * int(m_comPort->bytesToWrite()) + WriteTimeoutConstMs);
}

void TFormComPort::ComPortAfterWrite(qint64 bytes)
{
    // The time-out stops only once everything queued has been written; partial progress leaves it
    // running.
    if (m_comPort->bytesToWrite() == 0)
        m_writeTimeout->stop();
    LightLamp(PanelTXLed, m_txLampTimer);
    AddWriteCount(static_cast<std::uint32_t>(bytes));
}

void TFormComPort::WriteTimedOut()
{
    // Nothing to do if the port closed or drained after the timer started.
    if (!m_comPort->isOpen() || m_comPort->bytesToWrite() == 0)
        return;
    // The peer takes nothing (flow control held, device stalled): the pending characters go.
    m_comPort->clear(QSerialPort::Output);
    const QString line = errorLine(int(QSerialPort::TimeoutError), QStringLiteral("Write timed out"));
    LogMsg(LogLevel::Warn, QStringLiteral("Serial port: ") + line, false);
    InsertAtCaret(line);
}

void TFormComPort::ComPortError(QSerialPort::SerialPortError error)
{
    // NoError carries nothing to report, and errors during an open are reported by OpenPort.
    if (error == QSerialPort::NoError || m_opening)
        return;
    QString message = m_comPort->errorString();
    // A device that went away reads as end of file, and Qt names the error after whatever errno
    // held last: a read error (its notifier left on, so the error comes again and again) or a
    // resource error. The descriptor's hang-up tells.
    if (m_comPort->isOpen() && SerialDeviceHungUp(int(m_comPort->handle()))) {
        error = QSerialPort::ResourceError;
        message = QStringLiteral("The device went away");
    }
    // For a device that went away, this reads "Error <resource-error code>: The device went away".
    const QString line = errorLine(int(error), message);
    LogMsg(LogLevel::Warn, QStringLiteral("Serial port: ") + line, false);
    InsertAtCaret(line);
    // Cleared so that the same error is not reported again.
    m_comPort->clearError();
    // The device is gone (unplugged): the port cannot be used any more.
    if (error == QSerialPort::ResourceError && m_comPort->isOpen())
        ClosePort();
    UpdateControls();
}

void TFormComPort::PollLineErrors()
{
    // No source exists while the port is closed.
    if (!m_lineErrors)
        return;
    if (const std::uint32_t flags = m_lineErrors->Poll())
        ComPortLineError(flags);
}

void TFormComPort::ComPortLineError(std::uint32_t flags)
{
    // Each set flag becomes its own line at the caret.
    for (const QString &text : LineErrorTexts(flags))
        InsertAtCaret(text);
}

void TFormComPort::InsertAtCaret(const QString &text)
{
    QTextCursor cursor = Memo->textCursor();
    // Caret mid-line: in "abcd" with the caret after "ab", the result is "ab", the text and "cd"
    // on three lines.
    if (cursor.positionInBlock() > 0)
        cursor.insertText(QStringLiteral("\n"));
    cursor.insertText(text);
    if (!cursor.atBlockEnd())
        cursor.insertText(QStringLiteral("\n"));
    // Setting the cursor back moves the visible caret to just after what was inserted.
    Memo->setTextCursor(cursor);
}

void TFormComPort::LightLamp(QLabel *lamp, QTimer *timer)
{
    // Restarting the single-shot timer keeps the lamp lit while traffic continues.
    lamp->setStyleSheet(kLampLit);
    timer->start();
}

void TFormComPort::AddReadCount(std::uint32_t n)
{
    FReadCount += n;
    // The panel shows the running total since the window was created; it is not reset when the
    // port opens or closes.
    m_readPanel->setText(QStringLiteral("Read bytes: ") + QString::number(FReadCount));
}

void TFormComPort::AddWriteCount(std::uint32_t n)
{
    FWriteCount += n;
    m_writePanel->setText(QStringLiteral("Write bytes: ") + QString::number(FWriteCount));
}
