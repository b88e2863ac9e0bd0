/*
 * Builds the widgets that both wheel-base pages share and moves values between them and the base's
 * records. The steering, force, filter, user-effect and profile controls are created by the
 * Create* methods, each slider named so it can be found by object name. BuildCommon and
 * BuildUserEffects read the controls into a record, and UpdateCommonUI and UpdateUserEffectUI
 * write a record back; gains pass between the 0..100 sliders and the record's units. The Game
 * Effects rows live in a floating panel that CreateGameEffects builds and AnchorGameEffects must
 * then pin over the wheel group. The wheel picture is drawn once per theme and turned by
 * DoWheelRotation only when the computed angle changes.
 */
#include "Pages/fWheelBaseControls.h"

#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Pages/fWheelBaseInternal.h"
#include "Pages/uEffectLayout.h"
#include "Services/uFadeLabel.h"
#include "Services/uGroupBoxEx.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {

// A checkable group whose tick is only a record's flag. Qt disables the children of an unticked
// group when it is unticked and again when the group is enabled; they are enabled right after.
class TFlagGroupBox : public QGroupBox
{
public:
    // The toggled connection is made here, before any caller ticks the box, so every later tick
    // re-enables the children and only isChecked changes, which BuildUserEffects reads as the
    // enable flag.
    explicit TFlagGroupBox(const QString &title, QWidget *parent) : QGroupBox(title, parent)
    {
        connect(this, &QGroupBox::toggled, this, [this] { EnableChildren(); });
    }

protected:
    void changeEvent(QEvent *event) override
    {
        // The base handling runs first, so the re-enable below comes after whatever it did to the
        // children. Only becoming enabled is handled; a disabled group still disables its children
        // through Qt's normal propagation.
        QGroupBox::changeEvent(event);
        if (event->type() == QEvent::EnabledChange && isEnabled())
            EnableChildren();
    }

private:
    void EnableChildren()
    {
        // Direct children are enough: here they are the row widgets that AddSliderRow makes, and
        // enabling a row lets the slider and value label inside it follow unless they were
        // disabled themselves.
        for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            child->setEnabled(true);
    }
};

// Upper end of every percent slider, and the default of each gain slider, so a new gain starts at
// full.
constexpr int kPercentMax = 100;

// The wheel picture: rim, three spokes, hub and a top mark, drawn for a dark or a light theme.
QImage DrawWheel(const QColor &rim, const QColor &mark)
{
    // The same size fixes DstImg in CreateWheelGroup, so the label shows the picture without
    // scaling.
    const int size = TBaseControls::WheelPictureSize;
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(size / 2.0, size / 2.0);
    p.setPen(QPen(rim, 22));
    p.setBrush(Qt::NoBrush);
    // The pen is 22 wide and straddles the circle, so with radius size/2 - 16 the rim's outer edge
    // lies at size/2 - 5, five pixels inside the image.
    p.drawEllipse(c, size / 2.0 - 16, size / 2.0 - 16);
    p.setPen(QPen(rim, 18, Qt::SolidLine, Qt::RoundCap));
    // Angles are in Qt's y-down coordinates: 180 points left, 0 right and 90 straight down, giving
    // a left, a right and a bottom spoke, each size/2 - 20 long.
    for (double deg : {180.0, 0.0, 90.0}) {
        const double r = deg * M_PI / 180.0;
        p.drawLine(c, c + QPointF(std::cos(r), std::sin(r)) * (size / 2.0 - 20));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(rim);
    // A 30-pixel hub radius covers the spokes where they meet at the centre.
    p.drawEllipse(c, 30, 30);
    p.setBrush(mark);
    // The mark is 10 wide and spans y 4 to 28, centred on x, so it sits on the rim at the top of
    // the wheel.
    p.drawRoundedRect(QRectF(c.x() - 5, 4, 10, 24), 3, 3);
    return img;
}
// The roll-out "Game Effects": each row where the effect layout puts it, with the slider's value at
// its right. It floats over the wheel group, 3 pixels below its top, so opening it moves nothing.
class TGameEffectsPanel : public QFrame
{
public:
    // Shared with AnchorGameEffects, which adds it to the wheel group's minimum height so the
    // panel opened this far down still fits inside.
    static constexpr int BelowAnchorTop = 3;

    explicit TGameEffectsPanel(QWidget *parent) : QFrame(parent)
    {
        setFrameShape(QFrame::StyledPanel);
        setAutoFillBackground(true);
        // These margins go into contentsRect, which resizeEvent uses as the origin of every row
        // position.
        setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    }

    void AddRow(const QString &caption, QSlider *slider, int row)
    {
        auto *label = new QLabel(caption, this);
        // Names derive from the slider's, the same way AddSliderRow names its value label, so both
        // kinds of row can be found by one naming rule.
        label->setObjectName(slider->objectName() + QStringLiteral("Caption"));
        label->setBuddy(slider);
        auto *value = new QLabel(QString::number(slider->value()), this);
        value->setObjectName(slider->objectName() + QStringLiteral("Value"));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The value label is the context object, so the connection ends if the label is destroyed
        // before the slider.
        QObject::connect(slider, &QSlider::valueChanged, value,
                         [value](int v) { value->setText(QString::number(v)); });
        // Caption and slider of one row carry the same tag, the layout's row number.
        for (QWidget *w : std::initializer_list<QWidget *>{label, slider})
            w->setProperty("Tag", row);
        // Only stored here; widget positions are set later in resizeEvent, and sizeHint already
        // counts this row.
        m_rows.push_back({label, slider, value, row});
    }

    void SetAnchor(QWidget *anchor)
    {
        m_anchor = anchor;
        // The filter lets eventFilter re-run Place whenever the wheel group moves or resizes.
        anchor->installEventFilter(this);
    }

    // Over the anchor, at its left edge, as high as the rows need.
    void Place()
    {
        // m_anchor is a QPointer, so a destroyed anchor reads as null and Place does nothing until
        // a new one is set.
        if (!m_anchor || !parentWidget())
            return;
        // The panel is a child of the page, not of the anchor, so the anchor's origin is mapped
        // into the parent's coordinates.
        const QPoint at = m_anchor->mapTo(parentWidget(), QPoint(0, BelowAnchorTop));
        // Down to the anchor's bottom: nothing of the wheel group shows through below the rows.
        const int height = std::max(sizeHint().height(), m_anchor->height() - BelowAnchorTop);
        // Example: a 300-high anchor and rows needing 200 give max(200, 300 - 3) = 297, ending at
        // the anchor's bottom edge.
        setGeometry(QRect(at, QSize(m_anchor->width(), height)));
        // Raised above its siblings, since the wheel group it covers shares its parent.
        raise();
    }

    QSize sizeHint() const override
    {
        const QMargins m = contentsMargins();
        // The room needed is the slider column's start, an 80-pixel minimum slider, the gap, the
        // value column, both margins and the frame on both sides.
        const int width =
            SliderLeft() + kMinSliderWidth + kGap + ValueWidth() + m.left() + m.right() + 2 * frameWidth();
        return {width, m.top() + m.bottom() + 2 * frameWidth() + RowsBottom()};
    }
    // Returning the full size hint keeps a layout from squeezing the panel below what its rows
    // need.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Place is run without consuming the event, so the anchor still gets its own moves and
        // resizes.
        if (watched == m_anchor && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
            Place();
        return QFrame::eventFilter(watched, event);
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QFrame::resizeEvent(event);
        const QRect inner = contentsRect();
        const int sliderLeft = inner.left() + SliderLeft();
        // QRect::right is left + width - 1, hence the +1 to get the first pixel past the inner
        // area before stepping back by the value column.
        const int valueLeft = inner.right() + 1 - ValueWidth();
        for (const Row &r : m_rows) {
            const QPoint label = EffectRowPos(TEffectGroup::GameEffects, r.row, true);
            const QPoint bar = EffectRowPos(TEffectGroup::GameEffects, r.row, false);
            const int top = inner.top() + bar.y();
            const int height = RowHeight();
            // The slider runs from the slider column to a gap before the value column; a panel too
            // narrow for that gets a zero-width slider rather than a negative one.
            r.slider->setGeometry(sliderLeft, top, std::max(0, valueLeft - kGap - sliderLeft), height);
            // The caption starts at the layout's label position and stops one gap short of the
            // slider column, so a wide caption never overlaps its slider.
            r.caption->setGeometry(inner.left() + label.x(), inner.top() + label.y(),
                                   sliderLeft - kGap - inner.left() - label.x(),
                                   r.caption->sizeHint().height());
            // The value label shares the slider's top and height so the number lines up with its
            // bar.
            r.value->setGeometry(valueLeft, top, ValueWidth(), height);
        }
    }

private:
    static constexpr int kMargin = 4;
    static constexpr int kGap = 6;
    static constexpr int kMinSliderWidth = 80;

    // caption, slider and value are the widgets of one row; row is its number in the effect
    // layout, used to look up its positions.
    struct Row
    {
        QLabel *caption;
        QSlider *slider;
        QLabel *value;
        int row;
    };

    // The layout's slider column, or further right when a caption is wider than the room before it.
    int SliderLeft() const
    {
        // Starts at the layout's slider position of row 0. Example: slider at x 120 and a caption
        // at x 10 that is 130 wide give max(120, 10 + 130 + 6) = 146.
        int left = EffectRowPos(TEffectGroup::GameEffects, 0, false).x();
        for (const Row &r : m_rows)
            left = std::max(left, EffectRowPos(TEffectGroup::GameEffects, r.row, true).x() +
                                      r.caption->sizeHint().width() + kGap);
        return left;
    }
    // "100" is the widest text a 0..100 slider shows; 4 pixels spare keep it off the edge.
    int ValueWidth() const { return fontMetrics().horizontalAdvance(QStringLiteral("100")) + 4; }
    int RowHeight() const
    {
        int height = 0;
        // Every row uses the tallest slider's height, so bars of different rows stay the same
        // size. With no rows this is 0.
        for (const Row &r : m_rows)
            height = std::max(height, r.slider->sizeHint().height());
        return height;
    }
    // Where the lowest caption or slider ends, from the top of the rows.
    int RowsBottom() const
    {
        int bottom = 0;
        // Each row counts both its slider's bottom and its caption's bottom, whichever is lower;
        // with no rows the result is 0 and the panel is only margins and frame.
        for (const Row &r : m_rows)
            bottom = std::max(
                {bottom, EffectRowPos(TEffectGroup::GameEffects, r.row, false).y() + RowHeight(),
                 EffectRowPos(TEffectGroup::GameEffects, r.row, true).y() + r.caption->sizeHint().height()});
        return bottom;
    }

    std::vector<Row> m_rows;
    QPointer<QWidget> m_anchor;
};

} // namespace
// ---- controls both base pages have ------------------------------------------------------------------

QSlider *TBaseControls::MakeSlider(QWidget *parent, const char *name, int min, int max, int value, int step)
{
    // The page step equals the single step, so a click in the trough moves by the same amount as
    // an arrow key, for example 90 degrees on sMaxAngle.
    auto *s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(QString::fromLatin1(name));
    s->setRange(min, max);
    s->setSingleStep(step);
    s->setPageStep(step);
    // The value is set after the range, so a default outside the range is clamped to its end
    // rather than lost.
    s->setValue(value);
    return s;
}

void TBaseControls::AddSliderRow(QFormLayout *form, const QString &caption, QSlider *slider)
{
    // The row widget belongs to the form's widget; adding the slider to the row's layout moves the
    // slider into the row.
    auto *row = new QWidget(form->parentWidget());
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto *value = new QLabel(QString::number(slider->value()), row);
    value->setObjectName(slider->objectName() + QStringLiteral("Value"));
    // Forty pixels keep the slider from shifting as the number grows from one digit to several.
    value->setMinimumWidth(40);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The value label is the context, so the text follows the slider for as long as the label
    // lives.
    QObject::connect(slider, &QSlider::valueChanged, value,
                     [value](int v) { value->setText(QString::number(v)); });
    // Stretch 1 gives all spare width to the slider; the value label keeps its own size.
    h->addWidget(slider, 1);
    h->addWidget(value);
    form->addRow(caption, row);
}

QPushButton *TBaseControls::MakeButton(QWidget *parent, const char *name, const QString &text)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

int TBaseControls::AngleStep()
{
    const TBrimConfig *config = ConfigFile();
    // With no config file loaded the key's default step is used.
    return config ? config->Read(Keys::Base::WheelAngleStep) : Keys::Base::WheelAngleStep.Default();
}

void TBaseControls::PairAngleInput(QSlider *slider, QSpinBox *input)
{
    // Equal values raise no change, so the two settle after one round.
    QObject::connect(input, &QSpinBox::valueChanged, slider, &QSlider::setValue);
    QObject::connect(slider, &QSlider::valueChanged, input, &QSpinBox::setValue);
    // The same range, or the box would cut an angle the slider shows and send the cut one back.
    input->setRange(slider->minimum(), slider->maximum());
    // Later range changes on the slider reach the box the same way.
    QObject::connect(slider, &QSlider::rangeChanged, input, &QSpinBox::setRange);
}

void TBaseControls::CreateSteeringSlider(QWidget *parent, int tag)
{
    // Steps of 90 degrees from kAngleMin up to 1080, starting at kAngleDefault.
    sMaxAngle = MakeSlider(parent, "sMaxAngle", kAngleMin, 1080, kAngleDefault, 90);
    sMaxAngle->setProperty("Tag", tag); // the hint text follows it
}

void TBaseControls::CreateForceSliders(QWidget *parent)
{
    sOverall = MakeSlider(parent, "sOverall", 0, kPercentMax, 30);
    chkReverseForce = new QCheckBox(QStringLiteral("Reverse Force"), parent);
    chkReverseForce->setObjectName(QStringLiteral("chkReverseForce"));
    // Stop force runs over the full force range with 1500 as its start value.
    sStopForce = MakeSlider(parent, "sStopForce", 0, kForceMax, 1500);
}

void TBaseControls::CreateFilterSliders(QWidget *parent, QFormLayout *form)
{
    // The sliders are built first with the page as parent; AddSliderRow then moves each into its
    // own captioned row of the form.
    sOverallFilter = MakeSlider(parent, "sOverallFilter", 0, kForceMax, 0);
    sDamperFilter = MakeSlider(parent, "sDamperFilter", 0, kForceMax, 200);
    sInertiaFilter = MakeSlider(parent, "sInertiaFilter", 0, kForceMax, 200);
    sFrictionFilter = MakeSlider(parent, "sFrictionFilter", 0, kForceMax, 200);
    AddSliderRow(form, QStringLiteral("Overall Fc"), sOverallFilter);
    AddSliderRow(form, QStringLiteral("Damper Fc"), sDamperFilter);
    AddSliderRow(form, QStringLiteral("Inertia Fc"), sInertiaFilter);
    AddSliderRow(form, QStringLiteral("Friction Fc"), sFrictionFilter);
}

void TBaseControls::CreateGameEffects(QWidget *parent)
{
    btnGameEffects = new QToolButton(parent);
    btnGameEffects->setObjectName(QStringLiteral("btnGameEffects"));
    btnGameEffects->setText(QStringLiteral("Game Effects"));
    btnGameEffects->setCheckable(true);
    btnGameEffects->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    btnGameEffects->setArrowType(Qt::RightArrow);
    // The panel is not put in any layout; Place positions it by hand once AnchorGameEffects has
    // given it an anchor.
    auto *panel = new TGameEffectsPanel(parent);
    GameEffects = panel;
    GameEffects->setObjectName(QStringLiteral("GameEffects"));
    // Hidden until the button is checked.
    GameEffects->setVisible(false);
    const std::pair<QSlider **, const char *> gains[] = {{&sConstantGain, "sConstantGain"},
                                                         {&sRampGain, "sRampGain"},
                                                         {&sSquareGain, "sSquareGain"},
                                                         {&sSineGain, "sSineGain"},
                                                         {&sTriangleGain, "sTriangleGain"},
                                                         {&sSawtoothUpGain, "sSawtoothUpGain"},
                                                         {&sSawtoothDownGain, "sSawtoothDownGain"},
                                                         {&sSpringGain, "sSpringGain"},
                                                         {&sDamperGain, "sDamperGain"},
                                                         {&sInertiaGain, "sInertiaGain"},
                                                         {&sFrictionGain, "sFrictionGain"}};
    // Every gain slider is parented to the panel, so the findChild lookup below can reach it by
    // the name given in this table.
    for (const auto &[slider, name] : gains)
        *slider = MakeSlider(GameEffects, name, 0, kPercentMax, kPercentMax);
    // The rows in the layout's order, each caption beside the slider of its gain.
    for (const TEffectRow &row : EffectRows(TEffectGroup::GameEffects))
        panel->AddRow(QString::fromLatin1(row.label),
                      GameEffects->findChild<QSlider *>(QString::fromLatin1(row.control)), row.row);
    // The panel is the context object, so the connection ends with the panel.
    QObject::connect(btnGameEffects, &QToolButton::toggled, GameEffects, [this, panel](bool open) {
        btnGameEffects->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        // Placed before it is shown, so it appears already in position over the wheel group.
        if (open)
            panel->Place();
        GameEffects->setVisible(open);
    });
}

void TBaseControls::AnchorGameEffects(QWidget *wheelGroup)
{
    // The cast holds because CreateGameEffects stores a TGameEffectsPanel in GameEffects; this
    // must run after it.
    auto *panel = static_cast<TGameEffectsPanel *>(GameEffects);
    panel->SetAnchor(wheelGroup);
    // The open panel stays inside the wheel group: it covers the picture, never what lies below.
    const QSize need = panel->sizeHint();
    // Example: a panel hint of 300 by 220 makes the wheel group at least 300 by 223, leaving room
    // for the three-pixel offset.
    wheelGroup->setMinimumSize(need.width(), need.height() + TGameEffectsPanel::BelowAnchorTop);
}

QGroupBox *TBaseControls::CreateUserEffectGroup(QWidget *parent, const char *effectGroupName,
                                                bool uncheckDisables, QGroupBox **effectGroup)
{
    auto *user = new QGroupBox(QStringLiteral("User Effects"), parent);
    user->setObjectName(QStringLiteral("gUserEffects"));
    auto *userGrid = new QGridLayout(user);
    struct UserGroup
    {
        QGroupBox **group;
        const char *name;
        const char *caption;
        QSlider **force;
        const char *forceName;
        QSlider **gain;
        const char *gainName;
    };
    const UserGroup groups[] = {{&GroupUserDamper, "GroupUserDamper", "Damper", &userDamperForce,
                                 "userDamperForce", &userDamperGain, "userDamperGain"},
                                {&GroupUserFriction, "GroupUserFriction", "Friction", &userFrictionForce,
                                 "userFrictionForce", &userFrictionGain, "userFrictionGain"},
                                {&GroupUserInertia, "GroupUserInertia", "Inertia", &userInertiaForce,
                                 "userInertiaForce", &userInertiaGain, "userInertiaGain"},
                                {&GroupUserSpring, "GroupUserSpring", "Spring", &userSpringForce,
                                 "userSpringForce", &userSpringGain, "userSpringGain"}};
    int cell = 0;
    for (const UserGroup &g : groups) {
        // With uncheckDisables a plain QGroupBox disables its sliders when unticked; otherwise
        // TFlagGroupBox keeps them usable and the tick is only the enable flag.
        QGroupBox *box = uncheckDisables ? new QGroupBox(QString::fromLatin1(g.caption), user)
                                         : new TFlagGroupBox(QString::fromLatin1(g.caption), user);
        box->setObjectName(QString::fromLatin1(g.name));
        box->setCheckable(true);
        // Each group starts ticked, and its force and gain start at their maximum.
        box->setChecked(true);
        *g.group = box;
        *g.force = MakeSlider(box, g.forceName, 0, kForceMax, kForceMax);
        *g.gain = MakeSlider(box, g.gainName, 0, kPercentMax, kPercentMax);
        // Constructing the form on the box makes the box the parent of the row widgets
        // AddSliderRow creates.
        auto *form = new QFormLayout(box);
        AddSliderRow(form, QStringLiteral("Force"), *g.force);
        AddSliderRow(form, QStringLiteral("Gain"), *g.gain);
        // Two groups per row: cells 0 to 3 land at (0,0), (0,1), (1,0) and (1,1).
        userGrid->addWidget(box, cell / 2, cell % 2);
        ++cell;
    }
    auto *effect = new TBrimGroupBox(QStringLiteral("Effect"), user);
    effect->setObjectName(QString::fromLatin1(effectGroupName));
    effect->SetCaptionIconShown(true); // its icon shows what the group does
    userEffectOffset = MakeSlider(effect, "userEffectOffset", 0, kForceMax, 0);
    // Gain, saturation and coefficient start at kForceMax and offset at 0, all over the same
    // 0..kForceMax range.
    userEffectGain = MakeSlider(effect, "userEffectGain", 0, kForceMax, kForceMax);
    userEffectSaturation = MakeSlider(effect, "userEffectSaturation", 0, kForceMax, kForceMax);
    userEffectCoefficient = MakeSlider(effect, "userEffectCoefficient", 0, kForceMax, kForceMax);
    auto *effectForm = new QFormLayout(effect);
    AddSliderRow(effectForm, QStringLiteral("Offset"), userEffectOffset);
    AddSliderRow(effectForm, QStringLiteral("Gain"), userEffectGain);
    AddSliderRow(effectForm, QStringLiteral("Saturation"), userEffectSaturation);
    AddSliderRow(effectForm, QStringLiteral("Coefficient"), userEffectCoefficient);
    // The Effect group takes the third grid row across both columns.
    userGrid->addWidget(effect, 2, 0, 1, 2);
    // The out parameter is optional; passing null just skips handing back the Effect group.
    if (effectGroup)
        *effectGroup = effect;
    return user;
}

QGroupBox *TBaseControls::CreateProfileGroup(QWidget *parent)
{
    auto *profiles = new QGroupBox(QStringLiteral("Profiles"), parent);
    profiles->setObjectName(QStringLiteral("gProfiles"));
    cProfiles = new QComboBox(profiles);
    cProfiles->setObjectName(QStringLiteral("cProfiles"));
    btnApply = MakeButton(profiles, "btnApply", QStringLiteral("Apply"));
    btnSaveProfile = MakeButton(profiles, "btnSaveProfile", QStringLiteral("Save"));
    btnLoadProfile = MakeButton(profiles, "btnLoadProfile", QStringLiteral("Load"));
    btnAddProfile = MakeButton(profiles, "btnAddProfile", QStringLiteral("Add"));
    btnRenameProfile = MakeButton(profiles, "btnRenameProfile", QStringLiteral("Rename"));
    btnDeleteProfile = MakeButton(profiles, "btnDeleteProfile", QStringLiteral("Delete"));
    auto *profileGrid = new QGridLayout(profiles);
    // The combo box spans all three columns above two rows of three buttons.
    profileGrid->addWidget(cProfiles, 0, 0, 1, 3);
    profileGrid->addWidget(btnApply, 1, 0);
    profileGrid->addWidget(btnSaveProfile, 1, 1);
    profileGrid->addWidget(btnLoadProfile, 1, 2);
    profileGrid->addWidget(btnAddProfile, 2, 0);
    profileGrid->addWidget(btnRenameProfile, 2, 1);
    profileGrid->addWidget(btnDeleteProfile, 2, 2);
    return profiles;
}

QGroupBox *TBaseControls::CreateWheelGroup(QWidget *parent)
{
    // The light-grey rim is drawn for the dark theme and the dark-grey rim for the light theme;
    // both use the same red mark.
    SrcDark = DrawWheel(QColor(0xC8, 0xC8, 0xC8), QColor(0xE0, 0x40, 0x30));
    SrcWhite = DrawWheel(QColor(0x40, 0x40, 0x40), QColor(0xE0, 0x40, 0x30));
    // No caption: the Game Effects rows open over the group's top.
    auto *wheel = new QGroupBox(parent);
    wheel->setObjectName(QStringLiteral("gWheel"));
    DstImg = new QLabel(wheel);
    DstImg->setObjectName(QStringLiteral("DstImg"));
    DstImg->setFixedSize(WheelPictureSize, WheelPictureSize);
    chkAnimate = new QCheckBox(QStringLiteral("Enable animation"), wheel);
    chkAnimate->setObjectName(QStringLiteral("chkAnimate"));
    auto *wheelBox = new QVBoxLayout(wheel);
    wheelBox->addWidget(DstImg, 0, Qt::AlignHCenter);
    wheelBox->addWidget(chkAnimate, 0, Qt::AlignHCenter);
    return wheel;
}

QVBoxLayout *TBaseControls::CreateLeftColumn(QWidget *page, QWidget *steering, QWidget *force,
                                             QWidget *filter)
{
    InfoText = new TFadeLabel(page);
    InfoText->setObjectName(QStringLiteral("InfoText"));
    // The banner lines are set once here; TFadeLabel shows them.
    InfoText->SetLines(BannerText());

    // The layout is returned without a parent, so the caller must add it to the page's layout.
    auto *col1 = new QVBoxLayout;
    col1->addWidget(steering);
    col1->addWidget(force);
    col1->addWidget(filter);
    // The stretch pushes InfoText to the bottom of the column whatever height the groups above
    // take.
    col1->addStretch(1);
    col1->addWidget(InfoText);
    return col1;
}

template <class R> void TBaseControls::BuildCommon(R &r) const
{
    // Angle, stop force and filters go through ClampToWord; the overall force and every game
    // effect gain go through PercentToGain.
    r.SteeringAngle = ClampToWord(sMaxAngle->value());
    r.StopForce = ClampToWord(sStopForce->value());
    r.ReverseForce = chkReverseForce->isChecked();
    r.OverAllFilterFc = ClampToWord(sOverallFilter->value());
    r.DamperFilterFc = ClampToWord(sDamperFilter->value());
    r.InertiaFilterFc = ClampToWord(sInertiaFilter->value());
    r.FrictionFilterFc = ClampToWord(sFrictionFilter->value());
    r.TotalForceGain = PercentToGain(sOverall->value());
    r.ConstantGain = PercentToGain(sConstantGain->value());
    r.RampGain = PercentToGain(sRampGain->value());
    r.SquareGain = PercentToGain(sSquareGain->value());
    r.SineGain = PercentToGain(sSineGain->value());
    r.TriangleGain = PercentToGain(sTriangleGain->value());
    r.SawtoothUpGain = PercentToGain(sSawtoothUpGain->value());
    r.SawtoothDownGain = PercentToGain(sSawtoothDownGain->value());
    r.SpringGain = PercentToGain(sSpringGain->value());
    r.DamperGain = PercentToGain(sDamperGain->value());
    r.InertiaGain = PercentToGain(sInertiaGain->value());
    r.FrictionGain = PercentToGain(sFrictionGain->value());
}

template <class R> void TBaseControls::UpdateCommonUI(const R &rec)
{
    // The record's gains are divided by 100 with integer division before reaching the 0..100
    // sliders, for example 7550 becomes 75.
    const std::pair<QSlider *, int> values[] = {{sMaxAngle, rec.SteeringAngle},
                                                {sStopForce, rec.StopForce},
                                                {sOverallFilter, rec.OverAllFilterFc},
                                                {sDamperFilter, rec.DamperFilterFc},
                                                {sInertiaFilter, rec.InertiaFilterFc},
                                                {sFrictionFilter, rec.FrictionFilterFc},
                                                {sOverall, rec.TotalForceGain / 100},
                                                {sConstantGain, rec.ConstantGain / 100},
                                                {sRampGain, rec.RampGain / 100},
                                                {sSquareGain, rec.SquareGain / 100},
                                                {sSineGain, rec.SineGain / 100},
                                                {sTriangleGain, rec.TriangleGain / 100},
                                                {sSawtoothUpGain, rec.SawtoothUpGain / 100},
                                                {sSawtoothDownGain, rec.SawtoothDownGain / 100},
                                                {sSpringGain, rec.SpringGain / 100},
                                                {sDamperGain, rec.DamperGain / 100},
                                                {sInertiaGain, rec.InertiaGain / 100},
                                                {sFrictionGain, rec.FrictionGain / 100}};
    // setValue emits valueChanged, so value labels and the paired angle box update with the
    // sliders.
    for (const auto &[slider, value] : values)
        slider->setValue(value); // a value beyond the range shows as its end
    chkReverseForce->setChecked(rec.ReverseForce);
}

// The templates are defined only in this file, so each record type used elsewhere is instantiated
// here.
template void TBaseControls::BuildCommon(TWheelBaseConfig &) const;
template void TBaseControls::BuildCommon(TDirectDriveConfig &) const;
template void TBaseControls::UpdateCommonUI(const TWheelBaseConfig &);
template void TBaseControls::UpdateCommonUI(const TDirectDriveConfig &);

template <class R>
std::function<TBaseControls::TValuesSent()> TBaseControls::ValuesFor(TvDevice &dev, int index,
                                                                     const R &rec) const
{
    // The record and the user effects are captured by value now, so later edits to the controls do
    // not change what the call sends; dev is captured by reference and must outlive the call.
    return [&dev, index, rec, effects = BuildUserEffects()] {
        TValuesSent sent;
        // The send function is chosen at compile time from the record type.
        if constexpr (std::is_same_v<R, TDirectDriveConfig>)
            sent.Profile = SendDirectDriveConfig(dev, index, rec);
        else
            sent.Profile = SendWheelBaseConfig(dev, index, rec);
        // User effects are sent after the profile, and both results are returned together.
        sent.UserEffects = SendUserEffects(dev, index, effects);
        return sent;
    };
}

template <class R>
void TBaseControls::SelectProfile(const TProfileStore &store, const std::function<void()> &load,
                                  const std::function<void(const R &)> &show,
                                  const std::function<void()> &storeShown)
{
    const int index = cProfiles->currentIndex();
    // A negative index means no entry is chosen, for example when the box is empty.
    if (index < 0)
        return;
    // The first DeviceProfileCount entries are the base's own profiles and go to load; later
    // entries are stored profiles.
    if (index < DeviceProfileCount) {
        load();
        return;
    }
    R rec;
    std::optional<TUserEffectConfig> effects;
    // Stored entries count from zero after the device ones: entry DeviceProfileCount + 1 reads
    // file set 1. A failed load returns before any control changes.
    if (!store.LoadProfileFiles(index - DeviceProfileCount, rec, effects))
        return;
    show(rec);
    // The user effects are optional in a stored profile; without them the user effect controls
    // keep their current values.
    if (effects)
        UpdateUserEffectUI(*effects);
    LogMsg(LogLevel::Info, ApplyingProfileText + cProfiles->currentText(), true);
    // Applied and stored into the base, but the files stay as they are: only Save rewrites them.
    storeShown();
}

template std::function<TBaseControls::TValuesSent()> TBaseControls::ValuesFor(TvDevice &, int,
                                                                              const TWheelBaseConfig &) const;
template std::function<TBaseControls::TValuesSent()>
TBaseControls::ValuesFor(TvDevice &, int, const TDirectDriveConfig &) const;
template void TBaseControls::SelectProfile(const TProfileStore &, const std::function<void()> &,
                                           const std::function<void(const TWheelBaseConfig &)> &,
                                           const std::function<void()> &);
template void TBaseControls::SelectProfile(const TProfileStore &, const std::function<void()> &,
                                           const std::function<void(const TDirectDriveConfig &)> &,
                                           const std::function<void()> &);

std::vector<QWidget *> TBaseControls::CommonRecordControls() const
{
    // The sliders, not their groups: a group's caption hint works without a base.
    return {sMaxAngle,     sOverall,       chkReverseForce, sStopForce,      sOverallFilter,
            sDamperFilter, sInertiaFilter, sFrictionFilter, sConstantGain,   sRampGain,
            sSquareGain,   sSineGain,      sTriangleGain,   sSawtoothUpGain, sSawtoothDownGain,
            sSpringGain,   sDamperGain,    sInertiaGain,    sFrictionGain};
}

std::vector<QWidget *> TBaseControls::UserEffectControls() const
{
    // The four groups stand for their force and gain sliders, while the Effect group's sliders are
    // listed one by one.
    return {GroupUserDamper,  GroupUserFriction, GroupUserInertia,     GroupUserSpring,
            userEffectOffset, userEffectGain,    userEffectSaturation, userEffectCoefficient};
}

std::vector<QWidget *> TBaseControls::UserEffectValueControls() const
{
    // Like UserEffectControls, but with the force and gain sliders inside the four groups listed
    // as well.
    return {GroupUserDamper,  GroupUserFriction, GroupUserInertia,     GroupUserSpring,
            userDamperForce,  userDamperGain,    userFrictionForce,    userFrictionGain,
            userInertiaForce, userInertiaGain,   userSpringForce,      userSpringGain,
            userEffectOffset, userEffectGain,    userEffectSaturation, userEffectCoefficient};
}

std::vector<QWidget *> TBaseControls::ChosenControls(std::initializer_list<QWidget *> own) const
{
    // The order is the common record controls, then the caller's own, then the user effect values.
    std::vector<QWidget *> chosen = CommonRecordControls();
    chosen.insert(chosen.end(), own);
    const std::vector<QWidget *> effects = UserEffectValueControls();
    chosen.insert(chosen.end(), effects.begin(), effects.end());
    return chosen;
}

std::optional<int> TBaseControls::ProfileRecordOf(std::uint8_t reqId)
{
    // Only the base configuration and user effect requests have a record kind; any other id
    // returns no value.
    switch (reqId) {
    case TWheelBaseReq::BaseConf:
        return TWheelBaseKind::Profile;
    case TWheelBaseReq::UserEffects:
        return TWheelBaseKind::UserEffects;
    default:
        return std::nullopt;
    }
}

TUserEffectConfig TBaseControls::BuildUserEffects() const
{
    TUserEffectConfig u;
    u.DamperForce = ClampToWord(userDamperForce->value());
    u.FrictionForce = ClampToWord(userFrictionForce->value());
    u.InertiaForce = ClampToWord(userInertiaForce->value());
    u.SpringForce = ClampToWord(userSpringForce->value());
    // Forces go through ClampToWord and gains through PercentToGain, matching how
    // UpdateUserEffectUI divides only the gains by 100.
    u.DamperGain = PercentToGain(userDamperGain->value());
    u.FrictionGain = PercentToGain(userFrictionGain->value());
    u.InertiaGain = PercentToGain(userInertiaGain->value());
    u.SpringGain = PercentToGain(userSpringGain->value());
    u.EffectOffset = ClampToWord(userEffectOffset->value());
    u.EffectGain = ClampToWord(userEffectGain->value());
    u.EffectSaturation = ClampToWord(userEffectSaturation->value());
    u.EffectCoefficent = ClampToWord(userEffectCoefficient->value());
    // Each enable flag is the tick of its group box, whichever group class CreateUserEffectGroup
    // chose.
    u.EnableDamper = GroupUserDamper->isChecked();
    u.EnableInertia = GroupUserInertia->isChecked();
    u.EnableFriction = GroupUserFriction->isChecked();
    u.EnableSpring = GroupUserSpring->isChecked();
    return u;
}

void TBaseControls::UpdateUserEffectUI(const TUserEffectConfig &rec)
{
    const std::pair<QSlider *, int> values[] = {
        {userDamperForce, rec.DamperForce},           {userFrictionForce, rec.FrictionForce},
        {userInertiaForce, rec.InertiaForce},         {userSpringForce, rec.SpringForce},
        {userDamperGain, rec.DamperGain / 100},       {userFrictionGain, rec.FrictionGain / 100},
        {userInertiaGain, rec.InertiaGain / 100},     {userSpringGain, rec.SpringGain / 100},
        {userEffectOffset, rec.EffectOffset},         {userEffectGain, rec.EffectGain},
        {userEffectSaturation, rec.EffectSaturation}, {userEffectCoefficient, rec.EffectCoefficent}};
    for (const auto &[slider, value] : values)
        slider->setValue(value);
    // With a plain QGroupBox, setting the tick also enables or disables that group's sliders.
    GroupUserDamper->setChecked(rec.EnableDamper);
    GroupUserInertia->setChecked(rec.EnableInertia);
    GroupUserFriction->setChecked(rec.EnableFriction);
    GroupUserSpring->setChecked(rec.EnableSpring);
}

void TBaseControls::DoWheelRotation(std::int64_t pos, int maxAngle, bool directDrive, int theme)
{
    const std::int64_t angle = WheelAngle(pos, maxAngle, directDrive);
    // Equal angles skip the redraw, so position reports that do not change the picture cost
    // nothing.
    if (angle == FPrevWheelPos)
        return;
    // The angle is stored before the theme check, so an unknown theme still records it and redraws
    // nothing.
    FPrevWheelPos = angle;
    if (theme != 0 && theme != 1)
        return;
    QImage rotated;
    RotateWheelImage(theme == 0 ? SrcDark : SrcWhite, rotated, static_cast<float>(angle));
    DstImg->setPixmap(QPixmap::fromImage(rotated));
    // m_wheelRedraws counts only the pictures actually drawn.
    ++m_wheelRedraws;
}

void TBaseControls::ResetWheelPicture(int theme)
{
    // With the stored angle back at 0, the next non-zero angle redraws; an angle of 0 needs none,
    // since the picture shown is the unturned source.
    FPrevWheelPos = 0;
    if (theme == 0 || theme == 1)
        DstImg->setPixmap(QPixmap::fromImage(theme == 0 ? SrcDark : SrcWhite));
}

void TBaseControls::RotateWheelImage(const QImage &src, QImage &dst, float angle)
{
    // A fresh transparent image the size of the source, so the corners that the turn uncovers stay
    // empty.
    dst = QImage(src.size(), QImage::Format_ARGB32_Premultiplied);
    dst.fill(Qt::transparent);
    QPainter p(&dst);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The pivot is one pixel left of and above the exact centre: a 200-pixel picture turns about
    // (99, 99).
    const qreal cx = src.width() / 2.0 - 1;
    const qreal cy = src.height() / 2.0 - 1;
    QTransform t;
    // Moving to the pivot, rotating and moving back turns the picture about its pivot rather than
    // its top-left corner.
    t.translate(cx, cy);
    // A positive angle turns the picture counter-clockwise, so turning right (negative) turns it
    // clockwise; Qt's positive rotation is clockwise on screen.
    t.rotate(-angle);
    t.translate(-cx, -cy);
    p.setTransform(t);
    // The transform is on the painter, so the source is drawn at the origin and the turn is
    // applied as it is painted.
    p.drawImage(0, 0, src);
}
