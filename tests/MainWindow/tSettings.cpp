// The preferences dialog against the emulated wheel base: the general record's request and time-out,
// OK's frames, the shaping writes of the pedal and handbrake tabs, the hot-key edit and Escape.

#include "Pages/WheelBaseWorld.h"

#include "Devices/uShaping.h"
#include "Foundation/uSettingKeys.h"
#include "MainWindow/fSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

namespace {

// Extends BaseWorld with pedal and handbrake devices that have no HID handle until a test gives
// them one, and with fields that record each call the dialog makes back into its host; Form()
// connects the two.
struct SettingsWorld : BaseWorld
{
    // Each device gets the address of its selector below, so the selectors have to outlive the
    // devices; the destructor makes sure of that.
    std::unique_ptr<TvDevice> pedals;
    std::unique_ptr<TvDevice> handbrake;
    TDeviceSelector pedalSel, handbrakeSel;
    // Returned to the dialog through PedalAxisIndex. With 0, a pedal device alone still leaves the
    // pedal tab hidden, as the first row of TabsFollowTheDevicesPresent expects.
    int pedalAxis = 0;
    QStringList hotkeys;
    int maxAngle = 0;
    // Counts ClearLiveTraces calls; the general save is expected to make exactly one.
    int tracesCleared = 0;

    SettingsWorld()
    {
        pedals = std::make_unique<TvDevice>(TDeviceType::typPedal, &pedalSel, 100, false);
        handbrake = std::make_unique<TvDevice>(TDeviceType::typHandbrake, &handbrakeSel, 100, false);
        // These six counters are used without a world prefix in the tests, so they are not
        // members, and a value left by an earlier test would otherwise carry into this one.
        for (auto *w : {&PedalRBufCount, &PedalInitAxisMin, &PedalInitAxisMax, &HandbrakeRBufCount,
                        &HandbrakeInitAxisMin, &HandbrakeInitAxisMax})
            w->store(0);
    }
    ~SettingsWorld()
    {
        // Members are destroyed in reverse order of declaration, so the selectors would go before
        // the devices that point at them; resetting the devices here in the body removes them
        // first.
        pedals.reset();
        handbrake.reset();
    }

    // Every host callback captures this world, so the returned form must not outlive it.
    // WaitingGeneralConfig points at the world's waitingGeneral flag, which the tests read to see
    // whether the general-record route is open.
    std::unique_ptr<TFormSettings> Form()
    {
        TSettingsHost host;
        host.WheelBase = &page->Base();
        host.Pedals = pedals.get();
        host.Handbrake = handbrake.get();
        host.BasePage = page.get();
        host.WaitingGeneralConfig = &waitingGeneral;
        host.PedalAxisIndex = [this] { return pedalAxis; };
        host.RegHotkey = [this](const QString &hk) { hotkeys << hk; };
        host.SetMaxAngleMaximum = [this](int v) { maxAngle = v; };
        host.ClearLiveTraces = [this] { ++tracesCleared; };
        auto form = std::make_unique<TFormSettings>(std::move(host));
        form->GeneralConfigTimeout.setInterval(100); // the 3 s of the program, shortened
        return form;
    }

    // An empty array stands for a file that cannot be opened, so a file missing both before and
    // after still compares equal.
    QByteArray ConfigText() const
    {
        QFile f(config->Path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

bool TabShown(const TFormSettings &form, QWidget *tab)
{
    return form.PageControl->isTabVisible(form.PageControl->indexOf(tab));
}

} // namespace

TEST(Preferences, TabsFollowTheDevicesPresent)
{
    struct Row
    {
        bool base, handbrake, pedal;
        int axis;
        bool wheelTab, handbrakeTab, pedalTab;
    };
    // One row per device mix. For example, {true, true, true, 1, ...} holds all three devices with
    // axis 1 and expects the wheel base, handbrake and pedal tabs all to be visible.
    const Row rows[] = {
        {false, false, true, 0, false, false, false}, // pedals with "Select Axis": General alone
        {false, false, true, 2, false, false, true},  {true, false, false, 0, true, false, false},
        {false, true, false, 0, false, true, false},  {true, true, true, 1, true, true, true},
    };
    for (const Row &row : rows) {
        SettingsWorld w;
        if (row.base)
            w.Open();
        w.pedalAxis = row.axis;
        // Presence is a held device; the base's own handle stands in for the others.
        TJvHidDevicePtr stand = w.hid;
        // Without Open() the world has no base handle, so a device of this spec is plugged and
        // opened only to give the pedal and handbrake a non-null handle.
        if (!stand) {
            auto [v, d] = w.PlugOpen(HidWorld::Spec(0x8000));
            stand = d;
        }
        if (row.pedal)
            w.pedals->SetHidDev(stand);
        if (row.handbrake)
            w.handbrake->SetHidDev(stand);
        auto form = w.Form();
        form->show();
        EXPECT_TRUE(TabShown(*form, form->tabGeneral));
        EXPECT_EQ(TabShown(*form, form->tabWheelBase), row.wheelTab);
        EXPECT_EQ(TabShown(*form, form->tabHandbrake), row.handbrakeTab);
        EXPECT_EQ(TabShown(*form, form->tabPedal), row.pedalTab);
        // The General tab is the current one in every row, whatever other tabs are shown.
        EXPECT_EQ(form->PageControl->currentWidget(), form->tabGeneral);
        form->reject();
        // The handles are dropped at the end of each iteration so that each row starts with no
        // device present.
        w.pedals->SetHidDev(nullptr);
        w.handbrake->SetHidDev(nullptr);
    }
}

TEST(Preferences, GeneralRecordFillsTheTabAndOkWritesItBackThenStores)
{
    SettingsWorld w;
    w.Open();
    // The record is set before the form exists, because the form sends its request as soon as it
    // is shown and the reply comes from this record.
    w.base.Firmware->SetRecord(TWheelBaseKind::General, 0xFF, Wire(TGeneralConfig{2.5f, true, false}));
    w.page->cProfiles->setCurrentIndex(1);
    auto form = w.Form();
    // The reply closes the route on the device's reader thread: held, it cannot close it before
    // the open route is seen.
    w.base.Firmware->HoldReplies();
    form->show();
    EXPECT_TRUE(w.waitingGeneral.load());
    ASSERT_TRUE(ProcessUntil([&] { return w.base.Firmware->HeldReplies() == 1; }));
    w.base.Firmware->ReleaseReplies();
    // Once the reply arrives, the dialog has filled its fields from the record (2.5 and encoder
    // fix on) and has cleared the wait flag.
    ASSERT_TRUE(ProcessUntil([&] { return form->GeneralConfigArrived(); }));
    EXPECT_FALSE(w.waitingGeneral.load());
    EXPECT_TRUE(form->chkEnableEncoderPosFix->isChecked());
    EXPECT_DOUBLE_EQ(form->forceMultiplier->value(), 2.5);
    // The acknowledgement must already be out before OK is pressed, otherwise the frame order
    // checked below could differ.
    ASSERT_TRUE(w.WaitFor("Ack E6"));

    form->chkEnableDebug->setChecked(true);
    form->prefWheelMaxAngle->setValue(900);
    form->edtCenterizeHotkey->setText("Ctrl+Alt+C");
    form->btnOK->click();
    ASSERT_TRUE(w.WaitFor("Save-11/FD"));
    const QStringList frames = w.Frames();
    QStringList ours;
    // Keeps only the frames of this record and of the store, leaving out the rest of the base's
    // traffic.
    for (const QString &f : frames)
        if (f.contains("06") || f.contains("E6") || f.startsWith("Save"))
            ours << f;
    EXPECT_EQ(ours.mid(0, 4), QStringList({"R06/E6@7", "Ack E6", "W06@7", "Save-11/FD"}))
        << frames.join(", ").toStdString();
    const auto write = w.base.Firmware->FramesWith(0x01).front();
    EXPECT_EQ(write.Obj, 0);
    EXPECT_EQ(write.Psize, 18);
    // The multiplier is not editable: the reported value goes back.
    EXPECT_EQ(write.Payload, (std::vector<std::uint8_t>{0x00, 0x00, 0x20, 0x40, 1, 1}));
    EXPECT_TRUE(w.WaitFor("Ack FD")); // the store is answered and acknowledged once
    // OK also writes the angle and hotkey to the settings, passes both to the host callbacks, and
    // hides the dialog.
    EXPECT_EQ(w.config->Read(Keys::Base::WheelMaxAngle), 900);
    EXPECT_EQ(w.config->Read(Keys::Base::CenterizeHotkey), "Ctrl+Alt+C");
    EXPECT_EQ(w.hotkeys, QStringList({"Ctrl+Alt+C"}));
    EXPECT_EQ(w.maxAngle, 900);
    EXPECT_FALSE(form->isVisible());
}

TEST(Preferences, WithoutAReplyTheRouteClosesAndOkSendsNothing)
{
    SettingsWorld w;
    w.Open(0xA3D6, {1, 0, 1, 5}); // old firmware: Obj 3 in the read
    // Without a reply, only the 100 ms timer set in Form() can close the route.
    w.base.Firmware->DropRepliesTo(0xE6);
    w.page->cProfiles->setCurrentIndex(0);
    auto form = w.Form();
    form->show();
    EXPECT_TRUE(w.waitingGeneral.load());
    ASSERT_TRUE(ProcessUntil([&] { return !w.waitingGeneral.load(); }));
    // The route closes on the dialog's timer, which need not find the read through the writer yet.
    ASSERT_TRUE(w.hid->WaitForWrites(30000));
    ASSERT_EQ(w.base.Firmware->FramesWith(0x00).size(), 1u);
    EXPECT_EQ(w.base.Firmware->FramesWith(0x00).front().Obj, 3);
    form->prefWheelAngleStep->setValue(45);
    form->btnOK->click();
    ASSERT_TRUE(w.hid->WaitForWrites(30000));
    // After a time-out, OK sends neither a write nor a store: the read is the only frame, yet the
    // angle step still reaches the settings.
    EXPECT_EQ(w.Frames(), QStringList({"R06/E6@6"}));
    EXPECT_EQ(w.config->Read(Keys::Base::WheelAngleStep), 45);

    // Closing the dialog while it waits releases the route at once.
    auto again = w.Form();
    // The long interval keeps the timer from firing, so the flag can only be cleared by reject().
    again->GeneralConfigTimeout.setInterval(600000);
    again->show();
    EXPECT_TRUE(w.waitingGeneral.load());
    again->reject();
    EXPECT_FALSE(w.waitingGeneral.load());
}

TEST(Preferences, ShapingSavesAndThePedalGuard)
{
    SettingsWorld w;
    TFirmwareDevice pedal = PlugFirmwareDevice(*w.backend, PedalFirmware());
    TFirmwareDevice hb = PlugFirmwareDevice(*w.backend, HandbrakeFirmware());
    // DeviceChange lets the controller see the two plugged devices before CheckOutByID looks them
    // up; the handles go back through CheckIn at the end.
    w.ctl->DeviceChange();
    TJvHidDevicePtr pedalHid, hbHid;
    ASSERT_TRUE(w.ctl->CheckOutByID(pedalHid, 0x6699, 0x8000));
    ASSERT_TRUE(w.ctl->CheckOutByID(hbHid, 0x6699, 0xA3DE));
    w.pedals->SetHidDev(pedalHid);
    w.handbrake->SetHidDev(hbHid);
    w.pedalAxis = 1;
    auto form = w.Form();
    form->show();

    // The guard: all three pedal values at least 2.
    struct Row
    {
        std::uint16_t rbuf, min, max;
        bool enabled;
    };
    // Each value set to 1 disables the button, while 2, 2, 2 enables it. PrefMonTimer is called
    // directly so the check does not wait on a timer.
    for (const Row row :
         {Row{1, 2, 2, false}, Row{2, 1, 2, false}, Row{2, 2, 1, false}, Row{2, 2, 2, true}}) {
        PedalRBufCount = row.rbuf;
        PedalInitAxisMin = row.min;
        PedalInitAxisMax = row.max;
        form->PrefMonTimer();
        EXPECT_EQ(form->btnPedalPref->isEnabled(), row.enabled) << row.rbuf << row.min << row.max;
    }
    // Because of this maximum, the 70000 typed below is clamped, and the pedal write carries
    // InitAxisMax 65535.
    EXPECT_EQ(form->edtMinAxisMax->maximum(), 65535);

    form->edtRbufSize->setValue(120);
    form->edtMinRXMin->setValue(1000);
    form->edtMinRXMax->setValue(65535);
    // The handbrake is saved before the pedal fields are filled; each button writes only to its
    // own device.
    form->btnHandbrakePref->click();
    form->edtPRbufSize->setValue(64);
    form->edtMinAxisMin->setValue(300);
    form->edtMinAxisMax->setValue(70000); // stops at the field's width
    form->btnPedalPref->click();
    ASSERT_TRUE(pedalHid->WaitForWrites(30000));
    ASSERT_TRUE(hbHid->WaitForWrites(30000));

    const auto hbWrite = hb.Firmware->FramesWith(0x01);
    ASSERT_EQ(hbWrite.size(), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(hbWrite[0].Bytes.begin(), hbWrite[0].Bytes.begin() + 8),
              (std::vector<std::uint8_t>{0x14, 0x40, 0x00, 0x01, 0xF9, 0x00, 0x07, 0x34}));
    TShapingConfig expected;
    expected.RBuf_Count = 120;
    expected.InitAxisMin = 1000;
    expected.InitAxisMax = 65535;
    EXPECT_EQ(GetRecord<TShapingConfig>(hbWrite[0].Payload.data()), expected);
    const auto pedalWrite = pedal.Firmware->FramesWith(0x01);
    ASSERT_EQ(pedalWrite.size(), 1u);
    EXPECT_EQ(pedalWrite[0].ProfileID, 0);
    EXPECT_EQ(pedalWrite[0].Obj, 8);
    expected = {};
    expected.RBuf_Count = 64;
    expected.InitAxisMin = 300;
    expected.InitAxisMax = 65535;
    EXPECT_EQ(GetRecord<TShapingConfig>(pedalWrite[0].Payload.data()), expected);
    // Saving also updates the shared counters that the guard reads.
    EXPECT_EQ(HandbrakeRBufCount.load(), 120);
    EXPECT_EQ(PedalInitAxisMax.load(), 65535);
    form->reject();
    w.pedals->SetHidDev(nullptr);
    w.handbrake->SetHidDev(nullptr);
    w.ctl->CheckIn(pedalHid);
    w.ctl->CheckIn(hbHid);
}

TEST(Preferences, GeneralSaveWritesTheKeysAndTheCaptureSwitch)
{
    // Open() is not called: the general save works with no base at all and leaves the dialog open.
    SettingsWorld w;
    auto form = w.Form();
    form->show();
    EXPECT_TRUE(form->chkForUpdates->isChecked());
    EXPECT_TRUE(form->chkEnableGraphAnimation->isChecked());
    form->chkCapturePackets->setChecked(true);
    form->chkEnableGraphAnimation->setChecked(false);
    form->chkForUpdates->setChecked(false);
    form->btnSetGeneralPref->click();
    EXPECT_TRUE(w.config->Read(Keys::Packets::CaptureRecvPkts));
    EXPECT_FALSE(w.config->Read(Keys::General::EnableGraphAnimationEffect));
    EXPECT_FALSE(w.config->Read(Keys::General::Check4Updates));
    EXPECT_TRUE(Config.CapturePkts.load());
    EXPECT_EQ(w.tracesCleared, 1);
    EXPECT_TRUE(form->isVisible());
    // Config is global, so capture is turned back off for later tests.
    Config.CapturePkts = false;
}

TEST(Preferences, HotkeyEditHoldsShortcutTextsAndEscapeWritesNothing)
{
    SettingsWorld w;
    w.Open();
    auto form = w.Form();
    form->show();
    THotkeyEdit *edit = form->edtCenterizeHotkey;
    QTest::keyClick(edit, Qt::Key_F5, Qt::ShiftModifier);
    EXPECT_EQ(edit->text(), "Shift+F5");
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(edit->text(), "Ctrl+Alt+C");
    // A key press made of a modifier alone leaves the previous shortcut in place.
    QTest::keyClick(edit, Qt::Key_Shift, Qt::ShiftModifier);
    EXPECT_EQ(edit->text(), "Ctrl+Alt+C");

    const QByteArray before = w.ConfigText();
    form->chkForUpdates->setChecked(!form->chkForUpdates->isChecked());
    // Escape pressed inside the edit is not taken as a shortcut: it rejects the dialog, so the
    // toggled box is never written and no hotkey is registered.
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), QDialog::Rejected);
    EXPECT_EQ(w.ConfigText(), before);
    EXPECT_TRUE(w.hotkeys.isEmpty());
}
