#include "Pages/fWheelBase.h"

#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uSettingKeys.h"
#include "Pages/fWheelBaseInternal.h"

#include <QBrush>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <memory>

// ---- settings and profiles -----------------------------------------------------------------------

void TFrameBase::LoadConfigs()
{
    const TBrimConfig *config = ConfigFile();
    const int maxAngle =
        config ? config->Read(Keys::Base::WheelMaxAngle) : Keys::Base::WheelMaxAngle.Default();
    sMaxAngle->setMaximum(std::max(kAngleMin, maxAngle));
    {
        const QSignalBlocker block(chkAnimate);
        chkAnimate->setChecked(config ? config->Read(Keys::General::AnimatedWheel)
                                      : Keys::General::AnimatedWheel.Default());
    }
    LoadProfileNames(cProfiles, false);
    if (cProfiles->currentIndex() < 0)
        cProfiles->setCurrentIndex(0);
    m_profileModel.SetItems([this] {
        QStringList items;
        for (int i = 0; i < cProfiles->count(); ++i)
            items << cProfiles->itemText(i);
        return items;
    }());
    m_profileModel.SetItemIndex(cProfiles->currentIndex());
}

void TFrameBase::LoadProfileNames(QComboBox *lst, bool IsDirectDrive)
{
    namespace NL = Keys::NameList;
    const TBrimConfig *config = ConfigFile();
    const QString section =
        QString::fromLatin1(IsDirectDrive ? Keys::Profiles::DDSection : Keys::Profiles::Section);
    const char *users = IsDirectDrive ? NL::DDUserProfiles : NL::UserProfiles;
    const int selected = lst->currentIndex();
    const QSignalBlocker block(lst);
    QStringList items;
    for (int i = 0; i < DeviceProfileCount; ++i)
        items << (config ? config->ReadString(section, NL::NameKey(i), NL::DefaultProfileName(i))
                         : NL::DefaultProfileName(i));
    const int total = config ? ReadNameListTotal(*config, QString::fromLatin1(users)) : 0;
    for (int i = 0; i < total; ++i)
        items << config->ReadString(QString::fromLatin1(users), NL::NameKey(i), NL::DefaultUserName(i));
    lst->clear();
    lst->addItems(items);
    lst->setCurrentIndex(selected < lst->count() ? selected : -1);
    MarkMissingProfiles(lst, TProfileStore(IsDirectDrive));
}

void TFrameBase::MarkMissingProfiles(QComboBox *list, const TProfileStore &store)
{
    // Listed still, so that it can be saved again or deleted, but marked: selecting it applies nothing.
    for (int i = DeviceProfileCount; i < list->count(); ++i) {
        const int n = i - DeviceProfileCount;
        const bool missing = !store.HasFiles(n);
        list->setItemData(i, missing ? QVariant(QBrush(Qt::gray)) : QVariant(), Qt::ForegroundRole);
        list->setItemData(
            i,
            missing ? QVariant(TProfileStore::MissingProfileText(list->itemText(i), store.ProfileFolder(n)))
                    : QVariant(),
            Qt::ToolTipRole);
    }
}

void TFrameBase::SaveActiveProfileIndex()
{
    const TDeviceSelector *profiles = Base().Profiles();
    const int index = profiles ? profiles->ItemIndex() : -1;
    if (TBrimConfig *config = ConfigFile())
        config->Write(Keys::Profiles::ActiveProfile(Base().IsDirectDrive()), std::max(0, index));
}

int TFrameBase::ReadActiveProfileIndex(bool IsDirectDrive) const
{
    const TBrimConfig *config = ConfigFile();
    const int stored = config ? config->Read(Keys::Profiles::ActiveProfile(IsDirectDrive)) : 0;
    const TDeviceSelector *profiles = Base().Profiles();
    return std::clamp(stored, 0, std::max(0, (profiles ? profiles->Count() : 0) - 1));
}

void TFrameBase::BindProfiles(TDeviceSelector *profiles)
{
    disconnect(m_boundIndex);
    Base().SetProfiles(profiles);
    m_profileIndex = profiles ? profiles->ItemIndex() : -1;
    if (profiles)
        m_boundIndex = connect(profiles, &TDeviceSelector::ItemIndexChanged, this,
                               [this](int index) { m_profileIndex = index; });
}

void TFrameBase::SetDirectDriveProfileWriter(std::function<bool(int index)> writer)
{
    m_ddProfileWriter = std::move(writer);
}

QStringList TFrameBase::ProfileItems(const QComboBox *list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->itemText(i);
    return items;
}

void TFrameBase::ShowProfileItems(QComboBox *list, TDeviceSelector &model, const QStringList &items,
                                  int index, const TProfileStore &store)
{
    {
        const QSignalBlocker block(list);
        list->clear();
        list->addItems(items);
        list->setCurrentIndex(index < list->count() ? index : -1);
    }
    MarkMissingProfiles(list, store);
    model.SetItems(items);
    model.SetItemIndex(list->currentIndex());
}

void TFrameBase::AddProfile(QComboBox *list, TDeviceSelector &model, const TProfileStore &store,
                            const TProfileStore::TAskName &ask, const TProfileStore::TWriteFiles &writeFiles)
{
    QStringList items = ProfileItems(list);
    const int selected = list->currentIndex();
    // The entry shows once its files are written, also when the settings file cannot be written.
    const auto show = qScopeGuard([&] {
        if (items.size() != list->count())
            ShowProfileItems(list, model, items, selected, store);
    });
    store.AddProfile(items, ask, writeFiles);
}

void TFrameBase::RenameProfile(QComboBox *list, TDeviceSelector &model, const TProfileStore &store,
                               const TProfileStore::TAskName &ask)
{
    QStringList items = ProfileItems(list);
    const int index = list->currentIndex();
    if (!store.RenameProfile(items, index, ask))
        return;
    // A reload while the name was asked already shows the file's list: only the renamed entry changes.
    QStringList shown = ProfileItems(list);
    if (index < shown.size())
        shown[index] = items[index];
    ShowProfileItems(list, model, shown, index, store);
}

void TFrameBase::DeleteProfile(QComboBox *list, TDeviceSelector &model, const TProfileStore &store)
{
    QStringList items = ProfileItems(list);
    if (store.DeleteProfile(items, list->currentIndex()))
        ShowProfileItems(list, model, items, 0, store); // entry 0 selected, not loaded
}

void TFrameBase::LockProfileButtons(int index, QPushButton *rename, QPushButton *load, QPushButton *save,
                                    QPushButton *remove, bool held, bool shown)
{
    rename->setEnabled(index >= 0);
    load->setEnabled(held && index >= 0);
    save->setEnabled(held && shown && index >= 0 && SaveDelayElapsed.load());
    remove->setEnabled(index >= DeviceProfileCount);
}

std::optional<std::uint64_t> TFrameBase::RunningLoad() const
{
    if (LoadingFlags.Value(QStringLiteral("Loading")) != QLatin1String("1"))
        return std::nullopt;
    return Base().ValuesEpoch();
}

TChosenValues *TFrameBase::MakeChosenValues(QObject *parent) const
{
    return new TChosenValues([this] { return RunningLoad(); }, parent);
}

void TFrameBase::WriteBackLoad(TChosenValues &chosen, const TValuesSender &send)
{
    if (!chosen.Any()) {
        send();
        return;
    }
    // Values the user set while the load ran are theirs: the load's restart, which takes the base
    // back to what it stored, must not undo them.
    chosen.Clear();
    Base().SendBeforeRestart(send);
}

void TFrameBase::StepAngleSlider(QSlider *slider, int direction, TChosenValues &chosen)
{
    const int before = slider->value();
    slider->setValue(before + direction * AngleStep()); // the slider clamps
    if (slider->value() != before)
        chosen.UserMoved(slider);
}

int TFrameBase::SelectedProfile() const
{
    return cProfiles->currentIndex();
}

void TFrameBase::LoadProfileSettings(int idx)
{
    if (idx < 0)
        return;
    const auto slot = *ProfileSlot(std::min(idx, DeviceProfileCount));
    // Marked before anything goes out, so that the acknowledgement of a fast reply counts; without
    // a base the load must not stay marked as running.
    LoadingFlags.SetValue(QStringLiteral("Loading"), QStringLiteral("1"));
    if (Base().BeginProfileLoad(idx, [&] { return SendLoadCommand(Base(), slot); }))
        RequestBaseConfig(Base(), slot);
    else
        LoadingFlags.SetValue(QStringLiteral("Loading"), QStringLiteral("0"));
    SaveActiveProfileIndex();
}
// ---- reads of the profile ----------------------------------------------------------------------

void TFrameBase::ReadProfileRecords(int index)
{
    const auto slot = ProfileSlot(index);
    if (slot && LoadingFlags.Value(QStringLiteral("Loading")) != QLatin1String("1"))
        RequestBaseConfig(Base(), *slot);
}

void TFrameBase::ReadGivenUp(const TRequestGivenUp &up)
{
    if (up.Device != &Base() || up.RequestID < TWheelBaseReq::BaseConf ||
        up.RequestID > TWheelBaseReq::Telemetry)
        return;
    if (const auto record = ProfileRecordOf(up.RequestID))
        ForgetRecord(*record);
    LoadingFlags.SetValue(QStringLiteral("Loading"), QStringLiteral("0"));
}
// ---- records from and to the controls --------------------------------------------------------------

TWheelBaseConfig TFrameBase::BuildWheelBaseConfig() const
{
    TWheelBaseConfig r;
    BuildCommon(r);
    r.QFactor = static_cast<float>(edtQFactor->value());
    r.PeakGain = 1.0f;
    r.MinForce = ClampToWord(sMinForce->value());
    r.MaxForce = ClampToWord(sMaxForce->value());
    return r;
}

void TFrameBase::UpdateWheelBaseUI(const TWheelBaseConfig &rec)
{
    UpdateCommonUI(rec);
    sMinForce->setValue(rec.MinForce);
    sMaxForce->setValue(rec.MaxForce);
    edtQFactor->setValue(static_cast<double>(rec.QFactor));
}
// ---- the profile buttons ------------------------------------------------------------------------

TFrameBase::TValuesSender TFrameBase::ShownValues(int index) const
{
    return ValuesFor(Base(), index, BuildWheelBaseConfig());
}

void TFrameBase::btnApplyClick()
{
    // A load still reading the base must not put its values back over the user's.
    Base().SendUserValues(ShownValues(SelectedProfile()));
}

void TFrameBase::btnSaveProfileClick()
{
    StoreProfile(true);
}

void TFrameBase::StoreProfile(bool writeFiles)
{
    const TValuesSent sent = StoreSelectedProfile(
        SelectedProfile(), btnSaveProfile, [this](int index) { return ShownValues(index); },
        writeFiles ? std::function<void(int)>([this](int n) {
            m_store.SaveProfileFiles(n, BuildWheelBaseConfig(), BuildUserEffects());
        })
                   : std::function<void(int)>());
    // The base holds what the page shows now and sent (a user profile picked before any record came,
    // or while the records read before it were still on their way and so are dropped).
    if (sent.Profile)
        MarkRecordRead(TWheelBaseKind::Profile);
    if (sent.UserEffects)
        MarkRecordRead(TWheelBaseKind::UserEffects);
}

TFrameBase::TValuesSent
TFrameBase::StoreSelectedProfile(int index, QPushButton *save,
                                 const std::function<TValuesSender(int index)> &values,
                                 const std::function<void(int n)> &saveFiles)
{
    // Off at once: a second click before the enabling tick would store twice.
    save->setEnabled(false);
    const auto slot = ProfileSlot(index);
    if (!slot)
        return {};
    // A load still reading the base must not put its values back over what is stored now. What
    // this first send got out is what the base holds; a send again after a load's restart changes
    // nothing of that.
    const auto sent = std::make_shared<TValuesSent>();
    Base().SendUserValues([send = values(index), sent] { *sent = send(); });
    SaveDelayElapsed = false;
    TimerSaveDelay.start();
    if (saveFiles && index >= DeviceProfileCount)
        saveFiles(index - DeviceProfileCount);
    SendSaveCommand(Base(), *slot, TReqId::Store);
    SaveActiveProfileIndex();
    return *sent;
}

void TFrameBase::btnAddProfileClick()
{
    AddProfile(cProfiles, m_profileModel, m_store, AskProfileName, [this](const QString &folder) {
        TProfileStore::WriteProfileFiles(folder, BuildWheelBaseConfig(), BuildUserEffects());
    });
}

void TFrameBase::btnRenameProfileClick()
{
    RenameProfile(cProfiles, m_profileModel, m_store, AskProfileName);
}

void TFrameBase::btnDeleteProfileClick()
{
    DeleteProfile(cProfiles, m_profileModel, m_store);
    EnablingTick(); // Delete goes off at once: the selection is back on entry 0
}

void TFrameBase::LoadBaseProfile()
{
    SelectProfile<TWheelBaseConfig>(
        m_store, [this] { btnLoadProfileClick(); },
        [this](const TWheelBaseConfig &rec) { UpdateWheelBaseUI(rec); }, [this] { StoreProfile(false); });
}

void TFrameBase::btnLoadProfileClick()
{
    LoadProfileSettings(SelectedProfile());
}
