/*
 * Builds the Preferences dialog's four tabs in code, fills them from the config file and the
 * shared shaping counters each time the dialog is shown programmatically, and writes each tab back
 * through its own button, every handler running inside TDevicePage::Guard. When a wheel base is
 * present, showing sets the host's waiting flag, requests the base's general record and starts a
 * single-shot timeout. GeneralConfigReceived stops that timeout and keeps the record in m_general,
 * which btnOKClick requires before it writes anything to the base. done and the destructor clear
 * the waiting flag while the timeout still runs, and PrefMon polls the pedal counters to enable
 * the pedal Save button.
 */
#include "MainWindow/fSettings.h"

#include "Devices/uDevTypes.h"
#include "Devices/uPacketConsts.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uConfig.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Pages/fWheelBase.h"
#include "Pages/uDevicePage.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// Largest value of a 16-bit unsigned field; the handbrake and pedal spin boxes use it as their
// maximum, and Word clamps to it before narrowing.
constexpr int kWordMax = 65535;

QCheckBox *Check(QWidget *parent, const char *name, const QString &text)
{
    auto *c = new QCheckBox(text, parent);
    c->setObjectName(QString::fromLatin1(name));
    return c;
}

// The range is set before the value because QSpinBox::setValue clamps into the current range; the
// initial value is therefore always bounded by min and max.
QSpinBox *Spin(QWidget *parent, const char *name, int min, int max, int value)
{
    auto *s = new QSpinBox(parent);
    s->setObjectName(QString::fromLatin1(name));
    s->setRange(min, max);
    s->setSingleStep(1);
    s->setValue(value);
    return s;
}

QPushButton *Button(QWidget *parent, const char *name, const QString &text)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

// A tab: its controls above, its buttons at the bottom right.
QVBoxLayout *TabLayout(QWidget *tab, QFormLayout *&form, std::initializer_list<QPushButton *> buttons)
{
    // The outer layout installs itself on tab, so callers may drop the return value; form is
    // handed back to the caller to fill with rows afterwards. The stretch under the form pushes
    // the button row to the bottom, and the row's leading stretch right-aligns the buttons.
    auto *outer = new QVBoxLayout(tab);
    form = new QFormLayout;
    outer->addLayout(form);
    outer->addStretch(1);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    for (QPushButton *b : buttons)
        row->addWidget(b);
    outer->addLayout(row);
    return outer;
}

void SetSpin(QSpinBox *spin, int value)
{
    // Blocks valueChanged while loading, so listeners see no user edit. setValue still clamps, so
    // a stored 20000 in prefWheelMaxAngle shows as 7200.
    const QSignalBlocker block(spin);
    spin->setValue(value);
}

std::uint16_t Word(const QSpinBox *spin)
{
    // The spin ranges already stay within 0..65535; the clamp guards the narrowing cast, where
    // 65536 would otherwise wrap to 0.
    return static_cast<std::uint16_t>(std::clamp(spin->value(), 0, kWordMax));
}

// The shaping write of the preferences: an otherwise zero record with the three values.
bool SendShaping(TvDevice *dev, TCmdDevice device, const char *identifier, const char *logTag,
                 std::uint16_t rbuf, std::uint16_t min, std::uint16_t max)
{
    TShapingConfig rec;
    rec.RBuf_Count = rbuf;
    rec.InitAxisMin = min;
    rec.InitAxisMax = max;
    // The record is logged before the device check, so it appears in the log even when no device
    // is connected.
    LogMsg(LogLevel::Debug, QString::fromLatin1(logTag) + Trec4Json<TShapingConfig>::Rec2J(rec), false);
    // Callers ignore this result and update the shared counters either way.
    if (!dev)
        return false;
    const TCommandSpec &spec = CommandSpec(device, identifier);
    return dev->Send(BuildWriteFromSpec(spec, rec), SpecIdentifier(spec), false);
}

// A device counts as present only when its object exists and HidDev() yields a truthy value.
bool Present(const TvDevice *dev)
{
    return dev && dev->HidDev();
}

} // namespace

void THotkeyEdit::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Escape closes the dialog; a modifier alone is no shortcut yet.
    if (key == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    // Accepted before the modifier check so a lone modifier press is consumed too; the base
    // QLineEdit handler is never called, so no character is ever inserted.
    event->accept();
    if (key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Alt || key == Qt::Key_Meta ||
        key == Qt::Key_unknown || key == 0)
        return;
    // Only the four listed modifiers are kept, so keypad and group-switch flags never reach the
    // text; Ctrl+Shift+F5 becomes "Ctrl+Shift+F5". PortableText gives locale-independent names for
    // the stored hot key.
    const Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    setText(
        QKeySequence(QKeyCombination(mods, static_cast<Qt::Key>(key))).toString(QKeySequence::PortableText));
}

void THotkeyEdit::keyReleaseEvent(QKeyEvent *event)
{
    // Swallowed without calling the base handler.
    event->accept();
}

void THotkeyEdit::inputMethodEvent(QInputMethodEvent *event)
{
    // Input-method composition is discarded, so text cannot enter by that route either.
    event->accept();
}

TFormSettings::TFormSettings(TSettingsHost host, QWidget *parent) : QDialog(parent), m_host(std::move(host))
{
    setObjectName(QStringLiteral("FormSettings"));
    setWindowTitle(QStringLiteral("Preferences"));
    // Fixed size; the tabs' layouts must fit 460 by 360.
    setFixedSize(460, 360);

    PageControl = new QTabWidget(this);
    PageControl->setObjectName(QStringLiteral("PageControl"));
    QFormLayout *form = nullptr;

    tabGeneral = new QWidget(PageControl);
    tabGeneral->setObjectName(QStringLiteral("tabGeneral"));
    chkRestoreLastWStates =
        Check(tabGeneral, "chkRestoreLastWStates", QStringLiteral("Restore last window states"));
    chkAutoHideDevPanel = Check(tabGeneral, "chkAutoHideDevPanel", QStringLiteral("Auto hide Device panel"));
    chkCapturePackets = Check(tabGeneral, "chkCapturePackets", QStringLiteral("Capture Recv Packets"));
    chkEnableGraphAnimation =
        Check(tabGeneral, "chkEnableGraphAnimation", QStringLiteral("Enable graph animation effect"));
    chkForUpdates = Check(tabGeneral, "chkForUpdates", QStringLiteral("Check for updates at startup"));
    btnSetGeneralPref = Button(tabGeneral, "btnSetGeneralPref", QStringLiteral("Save"));
    btnClose = Button(tabGeneral, "btnClose", QStringLiteral("Close"));
    TabLayout(tabGeneral, form, {btnSetGeneralPref, btnClose});
    for (QCheckBox *c : {chkRestoreLastWStates, chkAutoHideDevPanel, chkCapturePackets,
                         chkEnableGraphAnimation, chkForUpdates})
        form->addRow(c);

    tabWheelBase = new QWidget(PageControl);
    tabWheelBase->setObjectName(QStringLiteral("tabWheelBase"));
    prefWheelMaxAngle =
        Spin(tabWheelBase, "prefWheelMaxAngle", 90, 7200, Keys::Base::WheelMaxAngle.defaultValue);
    prefWheelAngleStep =
        Spin(tabWheelBase, "prefWheelAngleStep", 1, 10000, Keys::Base::WheelAngleStep.defaultValue);
    edtCenterizeHotkey = new THotkeyEdit(tabWheelBase);
    edtCenterizeHotkey->setObjectName(QStringLiteral("edtCenterizeHotkey"));
    chkEnableEncoderPosFix =
        Check(tabWheelBase, "chkEnableEncoderPosFix", QStringLiteral("Enable Encoder position correction"));
    chkEnableDebug = Check(tabWheelBase, "chkEnableDebug", QStringLiteral("Enable debug mode"));
    // The multiplier box is disabled and hidden: it only mirrors the reported value, and
    // btnOKClick sends m_general's multiplier, never this box.
    forceMultiplier = new QDoubleSpinBox(tabWheelBase);
    forceMultiplier->setObjectName(QStringLiteral("forceMultiplier"));
    forceMultiplier->setRange(1, 100);
    forceMultiplier->setDecimals(2);
    forceMultiplier->setValue(1.0);
    forceMultiplier->setEnabled(false);
    forceMultiplier->setVisible(false);
    chkLegacyMode = Check(tabWheelBase, "chkLegacyMode", QStringLiteral("Legacy mode"));
    // Hidden, but FormShow still loads it and btnOKClick still writes it back, so its stored value
    // survives.
    chkLegacyMode->setVisible(false);
    btnOK = Button(tabWheelBase, "btnOK", QStringLiteral("OK"));
    btnCancel = Button(tabWheelBase, "btnCancel", QStringLiteral("Cancel"));
    TabLayout(tabWheelBase, form, {btnOK, btnCancel});
    form->addRow(QStringLiteral("Wheel max angle"), prefWheelMaxAngle);
    form->addRow(QStringLiteral("Wheel angle step"), prefWheelAngleStep);
    form->addRow(QStringLiteral("Centerize Hotkey"), edtCenterizeHotkey);
    form->addRow(chkEnableEncoderPosFix);
    form->addRow(chkEnableDebug);

    tabHandbrake = new QWidget(PageControl);
    tabHandbrake->setObjectName(QStringLiteral("tabHandbrake"));
    // These defaults are overwritten on every show by the shared handbrake and pedal counters.
    edtRbufSize = Spin(tabHandbrake, "edtRbufSize", 1, 2048, 90);
    edtMinRXMin = Spin(tabHandbrake, "edtMinRXMin", 1, kWordMax, 32767);
    edtMinRXMax = Spin(tabHandbrake, "edtMinRXMax", 1, kWordMax, 32767);
    btnHandbrakePref = Button(tabHandbrake, "btnHandbrakePref", QStringLiteral("Save"));
    btnHandbrakeClose = Button(tabHandbrake, "btnHandbrakeClose", QStringLiteral("Close"));
    TabLayout(tabHandbrake, form, {btnHandbrakePref, btnHandbrakeClose});
    form->addRow(QStringLiteral("Delayed RBuf Size"), edtRbufSize);
    form->addRow(QStringLiteral("Initialized RXMin"), edtMinRXMin);
    form->addRow(QStringLiteral("Initialized RXMax"), edtMinRXMax);

    tabPedal = new QWidget(PageControl);
    tabPedal->setObjectName(QStringLiteral("tabPedal"));
    edtPRbufSize = Spin(tabPedal, "edtPRbufSize", 1, 2048, 90);
    edtMinAxisMin = Spin(tabPedal, "edtMinAxisMin", 1, kWordMax, 32767);
    // The field is 16 bits wide, like the handbrake's twin.
    edtMinAxisMax = Spin(tabPedal, "edtMinAxisMax", 1, kWordMax, 32767);
    btnPedalPref = Button(tabPedal, "btnPedalPref", QStringLiteral("Save"));
    btnPedalClose = Button(tabPedal, "btnPedalClose", QStringLiteral("Close"));
    TabLayout(tabPedal, form, {btnPedalPref, btnPedalClose});
    form->addRow(QStringLiteral("Delayed RBuf Size"), edtPRbufSize);
    form->addRow(QStringLiteral("Initialized Axis Min"), edtMinAxisMin);
    form->addRow(QStringLiteral("Initialized Axis Max"), edtMinAxisMax);

    PageControl->addTab(tabGeneral, QStringLiteral("General"));
    PageControl->addTab(tabWheelBase, QStringLiteral("WheelBase"));
    PageControl->addTab(tabHandbrake, QStringLiteral("Handbrake"));
    PageControl->addTab(tabPedal, QStringLiteral("Pedal"));
    auto *outer = new QVBoxLayout(this);
    outer->addWidget(PageControl);

    // Wraps each handler in TDevicePage::Guard under a fixed name; where is a string literal, so
    // capturing the pointer stays valid for the dialog's lifetime.
    const auto on = [this](QPushButton *b, const char *where, void (TFormSettings::*fn)()) {
        connect(b, &QPushButton::clicked, this, [this, where, fn] {
            TDevicePage::Guard(QString::fromLatin1(where), [this, fn] { (this->*fn)(); });
        });
    };
    on(btnSetGeneralPref, "btnSetGeneralPrefClick", &TFormSettings::btnSetGeneralPrefClick);
    on(btnOK, "btnOKClick", &TFormSettings::btnOKClick);
    on(btnHandbrakePref, "btnHandbrakePrefClick", &TFormSettings::btnHandbrakePrefClick);
    on(btnPedalPref, "btnPedalPrefClick", &TFormSettings::btnPedalPrefClick);
    // Each Close and Cancel button rejects directly, which goes through done and so clears the
    // wait and stops PrefMon.
    for (QPushButton *b : {btnClose, btnCancel, btnHandbrakeClose, btnPedalClose})
        connect(b, &QPushButton::clicked, this, &QDialog::reject);

    // Without a Base page nothing feeds GeneralConfigReceived, so m_general stays empty and OK
    // never writes to the base.
    if (m_host.BasePage)
        connect(m_host.BasePage, &TFrameBase::GeneralConfigReceived, this,
                &TFormSettings::GeneralConfigReceived);

    PrefMon.setObjectName(QStringLiteral("PrefMon"));
    PrefMon.setInterval(PrefMonMs);
    connect(&PrefMon, &QTimer::timeout, this,
            [this] { TDevicePage::Guard(QStringLiteral("PrefMonTimer"), [this] { PrefMonTimer(); }); });
    PrefMon.start();
    // Called once directly so the pedal Save button is right before the first PrefMonMs tick.
    PrefMonTimer();

    GeneralConfigTimeout.setObjectName(QStringLiteral("GeneralConfigTimeout"));
    // Single-shot, so each request yields at most one timeout warning.
    GeneralConfigTimeout.setSingleShot(true);
    GeneralConfigTimeout.setInterval(GeneralConfigTimeoutMs);
    connect(&GeneralConfigTimeout, &QTimer::timeout, this, [this] {
        TDevicePage::Guard(QStringLiteral("GeneralConfigTimeout"), [this] { GeneralConfigTimeoutTimer(); });
    });
}

TFormSettings::~TFormSettings()
{
    // Covers destruction without done, so the host's flag is not left set.
    StopWaitingGeneralConfig();
}

void TFormSettings::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous show events, such as restoring from minimised, do not reload, so unsaved edits
    // stay; only a programmatic show() reloads and re-requests.
    if (!event->spontaneous())
        TDevicePage::Guard(QStringLiteral("FormSettingsShow"), [this] { FormShow(); });
}

void TFormSettings::FormShow()
{
    // Always reopens on the General tab.
    PageControl->setCurrentIndex(0);
    // With no config file the config-bound controls keep whatever they showed before.
    if (TBrimConfig *config = ConfigFile()) {
        chkForUpdates->setChecked(config->Read(Keys::General::Check4Updates));
        chkAutoHideDevPanel->setChecked(config->Read(Keys::General::AutoHideDevPanel));
        chkCapturePackets->setChecked(config->Read(Keys::Packets::CaptureRecvPkts));
        chkRestoreLastWStates->setChecked(config->Read(Keys::Window::RestoreLastWindowStates));
        chkEnableGraphAnimation->setChecked(config->Read(Keys::General::EnableGraphAnimationEffect));
        SetSpin(prefWheelAngleStep, config->Read(Keys::Base::WheelAngleStep));
        SetSpin(prefWheelMaxAngle, config->Read(Keys::Base::WheelMaxAngle));
        chkLegacyMode->setChecked(config->Read(Keys::Base::Legacy));
        edtCenterizeHotkey->setText(config->Read(Keys::Base::CenterizeHotkey));
    }

    const bool base = Present(m_host.WheelBase);
    // The pedal tab needs the pedals present, an axis callback, and an axis other than 0.
    const bool pedal = Present(m_host.Pedals) && m_host.PedalAxisIndex && m_host.PedalAxisIndex() > 0;
    PageControl->setTabVisible(PageControl->indexOf(tabHandbrake), Present(m_host.Handbrake));
    PageControl->setTabVisible(PageControl->indexOf(tabWheelBase), base);
    PageControl->setTabVisible(PageControl->indexOf(tabPedal), pedal);

    // Both shaping tabs are filled from the shared atomic counters, not read from the devices.
    SetSpin(edtRbufSize, HandbrakeRBufCount.load());
    SetSpin(edtMinRXMin, HandbrakeInitAxisMin.load());
    SetSpin(edtMinRXMax, HandbrakeInitAxisMax.load());
    SetSpin(edtPRbufSize, PedalRBufCount.load());
    SetSpin(edtMinAxisMin, PedalInitAxisMin.load());
    SetSpin(edtMinAxisMax, PedalInitAxisMax.load());

    // m_general is not cleared on showing, so a record received on an earlier show still allows OK
    // to write.
    if (!base || !m_host.BasePage)
        return;
    // Waiting before the read goes out: a quick reply finds the route open, and clears the flag
    // only after it was set.
    if (m_host.WaitingGeneralConfig)
        m_host.WaitingGeneralConfig->store(true);
    // A failed request clears the flag again and starts no timeout.
    if (!RequestGeneralConfig(*m_host.WheelBase, m_host.BasePage->ProfileIndex())) {
        if (m_host.WaitingGeneralConfig)
            m_host.WaitingGeneralConfig->store(false);
        return;
    }
    GeneralConfigTimeout.start();
}

void TFormSettings::GeneralConfigReceived(float forceGainMultiplier, bool enableEncoderPosFix,
                                          bool enableDebug)
{
    // Stopping the timeout here keeps GeneralConfigTimeoutTimer from warning; the host's waiting
    // flag is not touched.
    GeneralConfigTimeout.stop();
    m_general = TGeneralConfig{forceGainMultiplier, enableEncoderPosFix, enableDebug};
    {
        // The blockers keep programmatic updates from emitting change signals; each blocker ends
        // with its scope.
        const QSignalBlocker block(forceMultiplier);
        forceMultiplier->setValue(forceGainMultiplier);
    }
    for (auto [box, value] :
         {std::pair{chkEnableEncoderPosFix, enableEncoderPosFix}, std::pair{chkEnableDebug, enableDebug}}) {
        const QSignalBlocker block(box);
        box->setChecked(value);
    }
}

void TFormSettings::GeneralConfigTimeoutTimer()
{
    // exchange(false) both tests and clears the flag, so the warning is logged only when no record
    // arrived and the flag was still set; a flag already false logs nothing.
    if (m_general || !m_host.WaitingGeneralConfig || !m_host.WaitingGeneralConfig->exchange(false))
        return;
    LogMsg(LogLevel::Warn,
           QStringLiteral("Preferences: no general configuration from the wheel base within %1 ms")
               .arg(GeneralConfigTimeoutMs),
           true);
}

void TFormSettings::StopWaitingGeneralConfig()
{
    // The wheel-base route must not stay open once nobody waits for the record.
    if (GeneralConfigTimeout.isActive() && m_host.WaitingGeneralConfig)
        m_host.WaitingGeneralConfig->store(false);
    GeneralConfigTimeout.stop();
}

void TFormSettings::done(int result)
{
    // accept and reject both end here, so every closing path clears the wait and stops the monitor
    // timer.
    StopWaitingGeneralConfig();
    PrefMon.stop();
    QDialog::done(result);
}

void TFormSettings::btnSetGeneralPrefClick()
{
    if (TBrimConfig *config = ConfigFile()) {
        config->Write(Keys::General::Check4Updates, chkForUpdates->isChecked());
        config->Write(Keys::General::AutoHideDevPanel, chkAutoHideDevPanel->isChecked());
        config->Write(Keys::Packets::CaptureRecvPkts, chkCapturePackets->isChecked());
        config->Write(Keys::Window::RestoreLastWindowStates, chkRestoreLastWStates->isChecked());
        config->Write(Keys::General::EnableGraphAnimationEffect, chkEnableGraphAnimation->isChecked());
    }
    // Turning the animation off also empties the live traces when the host provides that callback.
    if (!chkEnableGraphAnimation->isChecked() && m_host.ClearLiveTraces)
        m_host.ClearLiveTraces();
    // The running Config follows the checkbox at once, besides the stored key.
    Config.CapturePkts = chkCapturePackets->isChecked();
    // The dialog stays open after this save.
    ShowStatus(LogLevel::Info, QStringLiteral("Settings saved."));
}

void TFormSettings::btnOKClick()
{
    TvDevice *base = m_host.WheelBase;
    // -1 when there is no Base page.
    const int index = m_host.BasePage ? m_host.BasePage->ProfileIndex() : -1;
    // Before the base's own record is known, a write would put the dialog's defaults over it.
    const bool write = m_general && Present(base);
    if (write) {
        TGeneralConfig rec = *m_general; // the multiplier is not editable: its reported value goes back
        rec.EnableEncoderPosFix = chkEnableEncoderPosFix->isChecked();
        rec.EnableDebug = chkEnableDebug->isChecked();
        LogMsg(LogLevel::Debug, QStringLiteral("[GeneralConfig]") + Trec4Json<TGeneralConfig>::Rec2J(rec),
               false);
        SendGeneralConfig(*base, index, rec);
    } else if (Present(base)) {
        LogMsg(LogLevel::Warn,
               QStringLiteral("Preferences: the wheel base's general configuration has not arrived; nothing "
                              "sent to the wheel base"),
               true);
    }

    // The local wheel settings are saved whether or not anything was sent to the base.
    if (TBrimConfig *config = ConfigFile()) {
        config->Write(Keys::Base::WheelAngleStep, prefWheelAngleStep->value());
        config->Write(Keys::Base::WheelMaxAngle, prefWheelMaxAngle->value());
        config->Write(Keys::Base::Legacy, chkLegacyMode->isChecked());
        config->Write(Keys::Base::CenterizeHotkey, edtCenterizeHotkey->text());
    }
    // The hot key is registered with the edit's text even when that text is empty.
    if (m_host.RegHotkey)
        m_host.RegHotkey(edtCenterizeHotkey->text());
    if (m_host.SetMaxAngleMaximum)
        m_host.SetMaxAngleMaximum(prefWheelMaxAngle->value());
    // The store command follows the general write, and only when that write was sent.
    if (write)
        SendSaveCommand(*base, HardwareSlot, TReqId::Store);
    // Closes the dialog through done.
    accept();
}

void TFormSettings::btnHandbrakePrefClick()
{
    const std::uint16_t rbuf = Word(edtRbufSize), min = Word(edtMinRXMin), max = Word(edtMinRXMax);
    // Shaping is sent only when the handbrake is present, but the counters below are updated
    // regardless, so the next show displays these values.
    SendShaping(m_host.Handbrake, TCmdDevice::Handbrake, "WHandbrakeShaping", "[SaveHandbrakeRBufCount]",
                rbuf, min, max);
    HandbrakeRBufCount = rbuf;
    HandbrakeInitAxisMin = min;
    HandbrakeInitAxisMax = max;
}

void TFormSettings::btnPedalPrefClick()
{
    const std::uint16_t rbuf = Word(edtPRbufSize), min = Word(edtMinAxisMin), max = Word(edtMinAxisMax);
    // Same order as the handbrake: send when present, then update the shared pedal counters.
    SendShaping(m_host.Pedals, TCmdDevice::Pedals, "WPedalShaping", "[SavePedalRBufCount]", rbuf, min, max);
    PedalRBufCount = rbuf;
    PedalInitAxisMin = min;
    PedalInitAxisMax = max;
}

void TFormSettings::PrefMonTimer()
{
    // Enabled only when all three pedal counters are at least 2; with RBufCount 90, AxisMin 32767
    // and AxisMax 1 the button is disabled.
    btnPedalPref->setEnabled(PedalRBufCount.load() >= 2 && PedalInitAxisMin.load() >= 2 &&
                             PedalInitAxisMax.load() >= 2);
}
