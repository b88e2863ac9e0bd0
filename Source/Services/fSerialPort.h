#pragma once

#include "Devices/uRateLimiter.h"
#include "Platform/SerialLineCounters.h"
#include "Services/uFormCursor.h"

#include <QDialog>
#include <QList>
#include <QSerialPort>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTimer;

// Line errors, in the order the terminal reports them. On Linux only break, framing, overrun,
// parity and receiver overflow can occur; the others are flags of other systems' ports.
namespace LineError {
inline constexpr std::uint32_t Break = 1u << 0;
inline constexpr std::uint32_t DeviceNotSelected = 1u << 1;
inline constexpr std::uint32_t Frame = 1u << 2;
inline constexpr std::uint32_t IO = 1u << 3;
inline constexpr std::uint32_t Mode = 1u << 4;
inline constexpr std::uint32_t OutOfPaper = 1u << 5;
inline constexpr std::uint32_t Overrun = 1u << 6;
inline constexpr std::uint32_t DeviceTimeout = 1u << 7;
inline constexpr std::uint32_t RxOverflow = 1u << 8;
inline constexpr std::uint32_t Parity = 1u << 9;
inline constexpr std::uint32_t TxFull = 1u << 10;
} // namespace LineError

// One text per flag set, in the order above.
QStringList LineErrorTexts(std::uint32_t flags);
// The flags of the counters that went up between two readings.
std::uint32_t LineErrorsFromCounters(const TSerialLineCounters &before, const TSerialLineCounters &after);
// Received text as the terminal shows it: CR LF, CR and LF each become one line break, then blanks
// and control characters go from both ends.
QString ReceivedTextToLine(const QString &text);

// Where the terminal's line errors come from; polled on the main thread while the port is open.
class TLineErrorSource
{
public:
    virtual ~TLineErrorSource() = default;
    // The flags of the errors seen since the last poll.
    virtual std::uint32_t Poll() = 0;
};
// The serial driver's error counters of an open descriptor (silent on drivers that keep none).
std::unique_ptr<TLineErrorSource> CreateDriverLineErrorSource(int fd);

struct TSerialPortEntry
{
    QString name;     // shown in the list ("ttyUSB0")
    QString location; // opened ("/dev/ttyUSB0")
};
// The serial ports the system lists, by name.
QList<TSerialPortEntry> SystemSerialPorts();

// The port's settings dialog: baud rate, data bits, parity, stop bits and flow control. OK writes
// them to the port (applied at once when it is open, else at the next open).
class TFormComPortConfig : public TFormBase<QDialog>
{
    Q_OBJECT
public:
    explicit TFormComPortConfig(QSerialPort *port, QWidget *parent = nullptr);
    // Shows the port's current settings.
    void LoadFromPort();
    void ApplyToPort();

private:
    QSerialPort *m_port;
    QComboBox *ComboBoxBaudRate = nullptr;
    QComboBox *ComboBoxDataBits = nullptr;
    QComboBox *ComboBoxParity = nullptr;
    QComboBox *ComboBoxStopBits = nullptr;
    QComboBox *ComboBoxFlowControl = nullptr;
};

// The serial terminal "ZAV Com Reader": shows what a port receives (at most Limit + 1 receive
// events per Rate window on screen; the byte counter and the serial log see every event) and sends
// what is typed into it. The port stays open while the window is hidden.
class TFormComPort : public TForm
{
    Q_OBJECT
public:
    struct Options
    {
        // The ports to offer; empty: the system's serial ports.
        std::function<QList<TSerialPortEntry>()> listPorts;
        // Where received text goes when logging is ticked; empty: serial.log.
        std::function<void(const QString &)> serialLog;
        // The rate limiter's clock; empty: the steady clock.
        TRateLimiter::Clock clock;
        // The line-error source of a freshly opened port; empty: the driver's counters.
        std::function<std::unique_ptr<TLineErrorSource>(QSerialPort &)> lineErrors;
    };

    static constexpr int RxRateMs = 15000;
    static constexpr int RxLimit = 10;
    static constexpr int LampMs = 100;
    static constexpr int LineErrorPollMs = 200;
    static constexpr int InputBufferBytes = 64;
    // Write time-out: per character plus a constant.
    static constexpr int WriteTimeoutPerCharMs = 100;
    static constexpr int WriteTimeoutConstMs = 3000;

    explicit TFormComPort(Options options = {}, QWidget *parent = nullptr);
    ~TFormComPort() override;

    void AddReadCount(std::uint32_t n);
    void AddWriteCount(std::uint32_t n);
    void UpdateControls();
    // Inserts the text of every flag at the caret.
    void ComPortLineError(std::uint32_t flags);

    QSerialPort *ComPort() const { return m_comPort; }
    TRateLimiter *Rlimiter() const { return m_rlimiter; }
    std::uint32_t ReadCount() const { return FReadCount; }
    std::uint32_t WriteCount() const { return FWriteCount; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void AfterConstruction();
    void FormShow();
    void ComboBoxDeviceNameChange();
    void SpeedButtonOpenCloseClick();
    void SpeedButtonConfigClick();
    void MemoKeyPress(const QString &text);
    void ComPortRxChar();
    void ComPortAfterWrite(qint64 bytes);
    void ComPortAfterOpen();
    void ComPortAfterClose();
    void ComPortError(QSerialPort::SerialPortError error);
    void WriteTimedOut();
    void PollLineErrors();
    // Opens or closes the port; raises with the reason when that fails.
    void OpenPort();
    void ClosePort();
    // Inserts text at the caret, on a line of its own.
    void InsertAtCaret(const QString &text);
    void LightLamp(QLabel *lamp, QTimer *timer);

    Options m_options;
    QComboBox *ComboBoxDeviceName = nullptr;
    QPushButton *SpeedButtonConfig = nullptr;
    QPushButton *SpeedButtonOpenClose = nullptr;
    QCheckBox *chkSerialToFile = nullptr;
    QLabel *PanelRXLed = nullptr;
    QLabel *PanelTXLed = nullptr;
    QPlainTextEdit *Memo = nullptr;
    QStatusBar *StatusBar = nullptr;
    QLabel *m_readPanel = nullptr;
    QLabel *m_writePanel = nullptr;
    QTimer *m_rxLampTimer = nullptr;
    QTimer *m_txLampTimer = nullptr;
    QTimer *m_writeTimeout = nullptr;
    QTimer *m_lineErrorTimer = nullptr;
    QSerialPort *m_comPort = nullptr;
    TRateLimiter *m_rlimiter = nullptr;
    TFormComPortConfig *m_config = nullptr;
    std::unique_ptr<TLineErrorSource> m_lineErrors;
    QString m_openLocation; // the device the open port was opened on
    std::uint32_t FReadCount = 0;
    std::uint32_t FWriteCount = 0;
    // Errors the port reports while it is being opened belong to the open's own message.
    bool m_opening = false;
    bool m_centered = false;
};
