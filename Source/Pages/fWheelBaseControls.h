#pragma once

#include "Devices/uProfileStore.h"
#include "Devices/uWheelBase.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;
class QToolButton;
class QVBoxLayout;
class QWidget;
class TFadeLabel;

// The controls the Base and Direct Drive pages share, with the same names, ranges and defaults, and
// what both pages do with them: the mapping of the records' common fields, the user-effect groups,
// the values Apply sends, a user's pick in the profile list, the banner column and the wheel picture.
// GUI thread.
class TBaseControls
{
public:
    // Which of a page's two records a send got out to the device (one refused at once, as on a
    // device without read and write access, did not).
    struct TValuesSent
    {
        bool Profile = false;
        bool UserEffects = false;
    };
    static constexpr int WheelPictureSize = 250;

    QSlider *sMaxAngle = nullptr;
    QSlider *sOverall = nullptr;
    QCheckBox *chkReverseForce = nullptr;
    QSlider *sStopForce = nullptr;
    QSlider *sOverallFilter = nullptr, *sDamperFilter = nullptr, *sInertiaFilter = nullptr,
            *sFrictionFilter = nullptr;
    QToolButton *btnGameEffects = nullptr;
    QWidget *GameEffects = nullptr;
    QSlider *sConstantGain = nullptr, *sRampGain = nullptr, *sSquareGain = nullptr, *sSineGain = nullptr,
            *sTriangleGain = nullptr, *sSawtoothUpGain = nullptr, *sSawtoothDownGain = nullptr,
            *sSpringGain = nullptr, *sDamperGain = nullptr, *sInertiaGain = nullptr, *sFrictionGain = nullptr;
    QGroupBox *GroupUserDamper = nullptr, *GroupUserFriction = nullptr, *GroupUserInertia = nullptr,
              *GroupUserSpring = nullptr;
    QSlider *userDamperForce = nullptr, *userDamperGain = nullptr, *userFrictionForce = nullptr,
            *userFrictionGain = nullptr, *userInertiaForce = nullptr, *userInertiaGain = nullptr,
            *userSpringForce = nullptr, *userSpringGain = nullptr;
    QSlider *userEffectOffset = nullptr, *userEffectGain = nullptr, *userEffectSaturation = nullptr,
            *userEffectCoefficient = nullptr;
    QComboBox *cProfiles = nullptr;
    QPushButton *btnApply = nullptr, *btnSaveProfile = nullptr, *btnLoadProfile = nullptr,
                *btnAddProfile = nullptr, *btnRenameProfile = nullptr, *btnDeleteProfile = nullptr;
    QLabel *DstImg = nullptr;
    QCheckBox *chkAnimate = nullptr;
    QImage SrcDark;
    QImage SrcWhite;
    // The main window's banner, under the page's left column.
    TFadeLabel *InfoText = nullptr;

    // The last wheel angle drawn and how often the picture was redrawn.
    std::int64_t PrevWheelPos() const { return FPrevWheelPos; }
    int WheelRedraws() const { return m_wheelRedraws; }
    // The picture turned for a live X (theme 0 dark, 1 light, anything else draws nothing); nothing
    // happens while the angle stays the same.
    void DoWheelRotation(std::int64_t pos, int maxAngle, bool directDrive, int theme);
    static void RotateWheelImage(const QImage &src, QImage &dst, float angle);
    // The theme's picture at angle 0.
    void ResetWheelPicture(int theme);

    // The controls the profile record's common fields fill, and those the user-effect record fills.
    std::vector<QWidget *> CommonRecordControls() const;
    std::vector<QWidget *> UserEffectControls() const;
    // Every control holding a value of the user-effect record: the groups' check boxes and the sliders.
    std::vector<QWidget *> UserEffectValueControls() const;
    // The controls whose value the user may set while a profile Load runs: the common fields', the
    // page's own (`own`) and the user effects'.
    std::vector<QWidget *> ChosenControls(std::initializer_list<QWidget *> own) const;

    // The record a read of the profile fills: the profile record for RBaseConf, the user effects for
    // RUserEffects; none for any other request.
    static std::optional<int> ProfileRecordOf(std::uint8_t reqId);

    // The user-effect record from and to the controls.
    TUserEffectConfig BuildUserEffects() const;
    void UpdateUserEffectUI(const TUserEffectConfig &rec);

    // Slider helpers of both pages: a named horizontal slider, and a form row showing its value.
    static QSlider *MakeSlider(QWidget *parent, const char *name, int min, int max, int value, int step = 1);
    static void AddSliderRow(QFormLayout *form, const QString &caption, QSlider *slider);
    static QPushButton *MakeButton(QWidget *parent, const char *name, const QString &text);
    // Degrees per "-"/"+" click: read at each click, so a new step from Preferences applies at once.
    static int AngleStep();
    // An angle box that shows its slider's value, and sets the slider when typed into.
    static void PairAngleInput(QSlider *slider, QSpinBox *input);

protected:
    ~TBaseControls() = default;

    // Force and filter sliders into the given forms; the steering angle slider (180..1080).
    void CreateSteeringSlider(QWidget *parent, int tag);
    void CreateForceSliders(QWidget *parent);
    void CreateFilterSliders(QWidget *parent, QFormLayout *form);
    // "Game Effects": the button in the page's layout, the rows on a panel outside it.
    void CreateGameEffects(QWidget *parent);
    // The rows open over the wheel group, at its left edge just below its top: they push nothing.
    void AnchorGameEffects(QWidget *wheelGroup);
    // "User Effects" with the four caption-checked groups and the "Effect" group of that name.
    // Unless `uncheckDisables` is false, unticking a group disables its sliders.
    QGroupBox *CreateUserEffectGroup(QWidget *parent, const char *effectGroupName, bool uncheckDisables,
                                     QGroupBox **effectGroup = nullptr);
    QGroupBox *CreateProfileGroup(QWidget *parent);
    QGroupBox *CreateWheelGroup(QWidget *parent);
    // The page's left column: its steering, force and filter groups over the banner (made here).
    QVBoxLayout *CreateLeftColumn(QWidget *page, QWidget *steering, QWidget *force, QWidget *filter);

    // The fields both profile records have: angle, stop force, cut-offs, gains (percent x 100),
    // reverse force.
    template <class R> void BuildCommon(R &r) const;
    template <class R> void UpdateCommonUI(const R &r);

    // What writes a page's records for the index, as Apply does: the profile record `rec` and the
    // user effects, both built now, so that sent again after a load's restart they are what the user
    // sent, whatever the controls show by then.
    template <class R> std::function<TValuesSent()> ValuesFor(TvDevice &dev, int index, const R &rec) const;
    // The list's selection by the user: a device profile loads from the base (`load`); a user
    // profile's files are read and shown (`show` its profile record, then the user effects), and
    // `storeShown` sends and stores what the page shows now.
    template <class R>
    void SelectProfile(const TProfileStore &store, const std::function<void()> &load,
                       const std::function<void(const R &)> &show, const std::function<void()> &storeShown);

    std::int64_t FPrevWheelPos = 0;
    int m_wheelRedraws = 0;
};
