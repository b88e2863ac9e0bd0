/*
 * Builds the "Configure Axes" dialog: four check boxes and a Save button that starts disabled.
 * Each non-spontaneous show sends "RPedalAxes" to the pedals and sets m_awaiting. The bus
 * subscription then picks out the matching axes reply from the same HID device, decodes the
 * record, clears m_awaiting and queues ShowAxesState on the GUI thread, which fills the boxes and
 * enables Save. Save writes the boxes with "WPedalAxes". m_awaiting is atomic because the GUI
 * thread sets it while the handler thread reads and clears it.
 */
#include "Pages/fAxes.h"

#include "Devices/uDevTypes.h"
#include "Devices/uDeviceEventIntf.h"
#include "Devices/uPacketConsts.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uLog.h"
#include "Foundation/uMainThread.h"
#include "Pages/uDevicePage.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

// m_self is copied into the queued lambda, so a reply that is handled after the dialog is gone is
// dropped instead of reaching a destroyed object.
TAxisConfigForm::TAxisConfigForm(TvDevice *pedals, QWidget *parent)
    : QDialog(parent), m_pedals(pedals), m_self(this)
{
    setObjectName(QStringLiteral("AxisConfigForm"));
    setWindowTitle(QStringLiteral("Configure Axes"));
    // Pointer member, object name and caption for each box; the loop below creates them in this
    // order, which is also their top-to-bottom order in the layout.
    const std::pair<QCheckBox **, std::pair<const char *, const char *>> boxes[] = {
        {&chkEnableRX, {"chkEnableRX", "Enable Throttle"}},
        {&chkEnableRY, {"chkEnableRY", "Enable Brake"}},
        {&chkEnableRZ, {"chkEnableRZ", "Enable Clutch"}},
        {&chkEnableZ, {"chkEnableZ", "Enable Handbrake"}}};
    auto *layout = new QVBoxLayout(this);
    for (const auto &[box, texts] : boxes) {
        *box = new QCheckBox(QString::fromLatin1(texts.second), this);
        (*box)->setObjectName(QString::fromLatin1(texts.first));
        layout->addWidget(*box);
    }
    btnSave = new QPushButton(QStringLiteral("Save"), this);
    btnSave->setObjectName(QStringLiteral("btnSave"));
    btnSave->setEnabled(false);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnSave);
    layout->addLayout(buttons);
    // The dialog closes only when ApplyAxesState returns true; with no pedals, Save still disabled
    // or a failed send it stays open.
    connect(btnSave, &QPushButton::clicked, this, [this] {
        TDevicePage::Guard(QStringLiteral("btnSaveClick"), [this] {
            if (ApplyAxesState())
                accept();
        });
    });

    // The reply reaches the pedals' handler thread; it is read there while its bytes are valid and
    // handed to the GUI thread. The pedal page handles and acknowledges it as ever.
    m_replies = EventBus::instance().subscribe<TDeviceMessage>(
        DataContext(TDeviceType::typPedal), ThreadMode::Posting, [this](const TDeviceMessage &message) {
            const TvMessage &msg = message.Msg();
            // Only input reports with the reply report ID, only while a request is outstanding and
            // only from the pedals' own HID device pass; a null Data or pedals object ends it too.
            if (msg.MsgId != TvMessage::InputReport || msg.ReportID != TDevicePage::ReplyReportId ||
                !m_awaiting.load() || !msg.Data || !m_pedals || msg.HidDev != m_pedals->HidDev())
                return;
            const std::size_t begin = TDevicePage::PayloadBegin;
            // The payload must hold the whole record after PayloadBegin, and the first two bytes
            // must name the axes kind and request; any other reply is left alone.
            if (msg.Size < begin + PayloadSizeOf<TAxesState> || msg.Data[0] != TPedalKind::Axes ||
                msg.Data[1] != TPedalReqId::Axes)
                return;
            // Cleared before queuing, so a duplicate reply is not shown a second time; the next
            // show sets it again.
            m_awaiting = false;
            const TAxesState state = GetRecord<TAxesState>(msg.Data + begin);
            QueueOnMainThread([self = m_self, state] {
                if (self)
                    self->ShowAxesState(state);
            });
        });
}

void TAxisConfigForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous shows come from the window system and do not repeat the request.
    if (event->spontaneous())
        return;
    TDevicePage::Guard(QStringLiteral("AxisConfigFormShow"), [this] {
        // Without a device or an open HID handle nothing is requested, so Save stays disabled.
        if (!m_pedals || !m_pedals->HidDev())
            return;
        const TCommandSpec &spec = CommandSpec(TCmdDevice::Pedals, "RPedalAxes");
        // Set before Recv, so a reply that reaches the handler thread at once is not dropped.
        m_awaiting = true;
        m_pedals->Recv(spec.ProfileID, spec.RequestType, spec.Obj, spec.RequestID, SpecIdentifier(spec));
    });
}

void TAxisConfigForm::ShowAxesState(const TAxesState &state)
{
    for (auto [box, on] : {std::pair{chkEnableRX, state.RX}, std::pair{chkEnableRY, state.RY},
                           std::pair{chkEnableRZ, state.RZ}, std::pair{chkEnableZ, state.Z}}) {
        // Loading the device's state must not emit the boxes' toggled signals.
        const QSignalBlocker block(box);
        box->setChecked(on);
    }
    btnSave->setEnabled(true);
}

TAxesState TAxisConfigForm::ReadAxesState() const
{
    return {chkEnableRX->isChecked(), chkEnableRY->isChecked(), chkEnableRZ->isChecked(),
            chkEnableZ->isChecked()};
}

bool TAxisConfigForm::ApplyAxesState()
{
    // A disabled Save means no reply was shown yet, so nothing is sent.
    if (!m_pedals || !btnSave->isEnabled())
        return false;
    const TAxesState state = ReadAxesState();
    LogMsg(LogLevel::Debug, QStringLiteral("[SavePedalAxes]") + Trec4Json<TAxesState>::Rec2J(state), false);
    const TCommandSpec &spec = CommandSpec(TCmdDevice::Pedals, "WPedalAxes");
    return m_pedals->Send(BuildWriteFromSpec(spec, state), SpecIdentifier(spec), false);
}
