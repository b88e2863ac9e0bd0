#include "MainWindow/MainFormWorld.h"
#include "MainWindow/uClickAudit.h"
#include "support/LogCapture.h"

#include "Pages/fWheelBase.h"
#include "Services/fLogWindow.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

// A frame of a device page (its class name makes it an owner).
class TFrameSample : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;
};

TEST(ClickAudit, LinesByKindOfControl)
{
    QWidget form;
    form.setObjectName(QStringLiteral("MainForm"));
    auto *frame = new TFrameSample(&form);
    frame->setObjectName(QStringLiteral("FrameSample"));
    auto *check = new QCheckBox(frame);
    check->setObjectName(QStringLiteral("chkOne"));
    auto *button = new QPushButton(&form);
    button->setObjectName(QStringLiteral("btnOff"));
    button->setEnabled(false);
    auto *slider = new QSlider(&form);
    slider->setObjectName(QStringLiteral("sGain"));
    slider->setRange(0, 100);
    slider->setValue(37);
    auto *edit = new QLineEdit(QStringLiteral("4.5"), &form);
    edit->setObjectName(QStringLiteral("eValue"));
    auto *group = new QGroupBox(&form);
    group->setObjectName(QStringLiteral("GroupUser"));
    group->setCheckable(true);
    group->setChecked(true);
    auto *spin = new QSpinBox(frame);
    spin->setObjectName(QStringLiteral("AngleInput"));
    auto *line = new QWidget(frame);
    line->setObjectName(QStringLiteral("gridX1"));
    line->setProperty("DraggableLine", true);
    line->setGeometry(40, 12, 2, 200);

    const std::pair<QWidget *, QStringList> cases[] = {
        {check, {"[FrameSample][chkOne][Base] Clicked", "[FrameSample][chkOne][Base] Checked: True"}},
        {button, {"[MainForm][btnOff][Base] Clicked"}},
        {slider, {"[MainForm][sGain][Base] Clicked", "[MainForm][sGain][Base] Trackbar value: 37"}},
        {edit, {"[MainForm][eValue][Base] Clicked", "[MainForm][eValue][Base] Edit Value: 4.5"}},
        {group, {"[MainForm][GroupUser][Base] Clicked", "[MainForm][GroupUser][Base] Checked: False"}},
        // Qt's own inner editor stands for its spin box.
        {spin->findChild<QLineEdit *>(), {"[FrameSample][AngleInput][Base] Clicked"}},
        {line, {"[FrameSample][gridX1][Base] Clicked", "[FrameSample][gridX1][Base] Line Pos: 12/40"}},
        // A window has no owner.
        {&form, {}},
    };
    for (const auto &[control, lines] : cases)
        EXPECT_EQ(ClickAuditLines(control, QStringLiteral("Base")), lines)
            << control->objectName().toStdString();
}

using ClickAuditWorld = MainFormWorld;

TEST_F(ClickAuditWorld, AClickOnTheWindowWritesTwoLinesUnderTheActivePage)
{
    m_form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->PageControl()->setCurrentWidget(m_form->Page("TabBase"));
    // The Base page's own (the Direct Drive page has one of that name too).
    QCheckBox *animate = m_form->findChild<TFrameBase *>()->chkAnimate;
    ASSERT_NE(animate, nullptr);
    // The audit looks the control up on the screen, and the test screen is narrower than the window:
    // the window is moved so that the check box lies on it, with the log window out of the way.
    m_form->LogForm()->hide();
    const QRect screen = m_form->screen()->availableGeometry();
    const int right = animate->mapToGlobal(animate->rect().bottomRight()).x();
    if (right >= screen.right())
        m_form->move(m_form->x() - (right - screen.right()) - 20, m_form->y());
    ASSERT_TRUE(screen.contains(animate->mapToGlobal(animate->rect().center())));
    const bool before = animate->isChecked();
    LogCapture capture;
    QTest::mouseClick(m_form->windowHandle(), Qt::LeftButton, {},
                      animate->mapTo(m_form.get(), animate->rect().center()));
    EXPECT_NE(animate->isChecked(), before);
    const QString expected = QStringLiteral("[FrameBase][chkAnimate][Base] Checked: ") +
                             (before ? QStringLiteral("False") : QStringLiteral("True"));
    EXPECT_EQ(capture.fileText().count(QStringLiteral("[FrameBase][chkAnimate][Base] Clicked")), 1);
    EXPECT_TRUE(capture.fileHas(expected)) << capture.fileText().toStdString();
    EXPECT_FALSE(capture.fileHas(QStringLiteral("[main][FrameBase]")));
}

} // namespace

#include "ClickAuditTest.moc"
