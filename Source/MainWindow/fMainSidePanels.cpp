#include "MainWindow/fMain.h"
#include "MainWindow/fMainInternal.h"

#include "Devices/uDeviceConsts.h"
#include "Devices/uDeviceEventIntf.h"
#include "Devices/uDeviceManager.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "MainWindow/uAnimation.h"
#include "Services/uGroupBoxEx.h"

#include <QLabel>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

using namespace MainFormShared;

namespace {

// A side panel's width; its name gets what the picture leaves.
constexpr int kSidePanelWidth = 200;

// The device image list: one small picture per image index.
QPixmap DeviceImage(int index)
{
    static const char *const kLetters[] = {"W", "S", "P", "H", "M", "B"};
    if (index < 0 || index >= int(std::size(kLetters)))
        return {};
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xD0, 0x5A, 0x1E), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(1, 1, 22, 22), 5, 5);
    QFont f = p.font();
    f.setPixelSize(13);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(0, 0, 24, 24), Qt::AlignCenter, QString::fromLatin1(kLetters[index]));
    return pm;
}

} // namespace

int DeviceImageIndex(TDeviceType type)
{
    switch (type) {
    case TDeviceType::typWheelBase:
    case TDeviceType::typWheel:
    case TDeviceType::typDirectDrive:
        return 0;
    case TDeviceType::typShifter:
        return 1;
    case TDeviceType::typPedal:
        return 2;
    case TDeviceType::typHandbrake:
        return 3;
    case TDeviceType::typMotion:
        return 4;
    case TDeviceType::typButtonBox:
        return 5;
    default:
        return -1;
    }
}

void TMainForm::UpdateDevices()
{
    try {
        QStringList names = m_deviceManager->Devices().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        // The registry keeps no order of its own; sorted, the panels keep their places between runs.
        names.sort();
        if (names.isEmpty())
            names << QString(); // the one "No device connected." panel

        // A device that stays keeps its panel where it is, moving or not: an arrival during a run
        // neither ends the run nor takes the panels out of view.
        bool inView = m_slidersRunning && m_runIntoView;
        std::map<QString, std::unique_ptr<TPanelSlider>> kept;
        for (auto &slider : m_sliders) {
            QWidget *panel = slider->Panel();
            if (panel == nullptr)
                continue;
            inView =
                inView || slider->SlidingOut() || (!slider->SlidingIn() && panel->x() != slider->MaxPos());
            const QString name = panel->property("DevName").toString();
            if (names.contains(name) && !kept.count(name))
                kept[name] = std::move(slider);
        }
        std::vector<std::unique_ptr<TPanelSlider>> gone = std::move(m_sliders);
        m_sliders.clear();
        std::vector<QWidget *> keptPanels;
        for (const auto &[name, slider] : kept)
            keptPanels.push_back(slider->Panel());
        gone.clear(); // the sliders of devices that left, with their timers
        const QList<QWidget *> children = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
        for (auto it = children.crbegin(); it != children.crend(); ++it)
            if ((*it)->objectName().contains(QLatin1String("genDev"), Qt::CaseInsensitive) &&
                std::find(keptPanels.begin(), keptPanels.end(), *it) == keptPanels.end())
                delete *it;

        m_panelTop = 30;
        for (int i = 0; i < names.size(); ++i) {
            const QString &name = names.at(i);
            auto it = kept.find(name);
            if (it != kept.end()) {
                m_sliders.push_back(std::move(it->second));
                ConfigureDevicePanel(i);
            } else {
                AddDevicePanel(i, name.isEmpty(), name);
                if (inView)
                    m_sliders.back()->Run(); // joins the panels in view
            }
        }
        m_deviceManager->SetShowing(false);
    } catch (const std::exception &e) {
        LogException(QStringLiteral("UpdateDevices: "), e);
    }
    // A device arrived or left: the panels and the controls follow.
    TWakeTimer::WakeOnActivity();
}

void TMainForm::AddDevicePanel(int i, bool noDevice, const QString &devName)
{
    TDeviceType type = TDeviceType::typUnknown;
    int imageIndex = -1;
    if (!noDevice) {
        m_deviceManager->GetDeviceType(devName, type);
        imageIndex = DeviceImageIndex(type);
    }

    auto *panel = new TBrimGroupBox(this);
    // Opaque in either theme: the page under it must not show through the device names.
    panel->setAutoFillBackground(true);
    panel->setProperty("DevName", noDevice ? QString() : devName);
    panel->installEventFilter(this);

    auto *img = new QLabel(panel);
    img->setProperty("ImageIndex", imageIndex);
    img->setPixmap(DeviceImage(imageIndex));
    img->installEventFilter(this);

    auto *label = new QLabel(panel);
    // The product name comes from the device.
    label->setTextFormat(Qt::PlainText);
    label->setProperty("DevName", noDevice ? QString() : devName);
    label->installEventFilter(this);

    auto slider = std::make_unique<TPanelSlider>();
    slider->SetMaxPos(width() + 2);
    slider->SetMinPos(slider->MaxPos() - kSidePanelWidth - 30);
    slider->SetDirection(TSlideDirection::sdHorizontal);
    slider->SetAnimationFactor(2.0f);
    slider->SetAutoClose(m_configFile->Read(Keys::General::AutoHideDevPanel));
    slider->SetPanel(panel);
    m_sliders.push_back(std::move(slider));
    ConfigureDevicePanel(i);
    panel->move(m_sliders.back()->MaxPos(), panel->y());
    panel->show();
    panel->raise();
    m_sliders.back()->Activate();
}

void TMainForm::ConfigureDevicePanel(int i)
{
    TPanelSlider &slider = *m_sliders.at(std::size_t(i));
    auto *panel = static_cast<TBrimGroupBox *>(slider.Panel());
    const QString prefix = QStringLiteral("genDev") + QString::number(i);
    const QString devName = panel->property("DevName").toString();
    panel->SetTag(1000 + i);
    int height = 55;
    if (i == 0) {
        panel->setTitle(QStringLiteral("Devices"));
        panel->SetCaptionOffset(0);
    } else {
        panel->setTitle(QStringLiteral("Dev-") + QString::number(i));
        panel->SetCaptionOffset(10);
        height = 42;
    }
    panel->setObjectName(prefix + QStringLiteral("panel"));
    panel->setGeometry(panel->x(), m_panelTop, kSidePanelWidth, height);
    // Qt already scales for the screen: the next panel sits one height lower at any resolution.
    m_panelTop += height;
    slider.setObjectName(prefix + QStringLiteral("slider"));

    // The picture first, then the name (as AddDevicePanel made them).
    const QList<QLabel *> labels = panel->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    QLabel *img = labels.value(0);
    QLabel *label = labels.value(1);
    img->setObjectName(prefix + QStringLiteral("img"));
    img->setGeometry(10, (height - 24) / 2 + (i == 0 ? 10 : 5), 24, 24);

    label->setObjectName(prefix + QStringLiteral("dev"));
    // A long product name would run past the panel's edge: cut with an ellipsis, whole in the tip.
    label->ensurePolished();
    const int room = kSidePanelWidth - 38 - 6;
    const QString text = devName.isEmpty() ? QStringLiteral("No device connected.") : devName;
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, room));
    label->setToolTip(devName);
    label->adjustSize();
    label->move(38, (height - label->height()) / 2 + (i == 0 ? 1 : -2));
}

void TMainForm::PlaceSidePanels()
{
    // The fixed size can be overridden from outside (no window manager enforces it): the panels keep
    // to the right edge the window has now, wherever they are in their movement.
    const int maxPos = width() + 2;
    for (const auto &slider : m_sliders) {
        QWidget *panel = slider->Panel();
        const int shift = maxPos - slider->MaxPos();
        if (panel == nullptr || shift == 0)
            continue;
        slider->SetMaxPos(maxPos);
        slider->SetMinPos(maxPos - panel->width() - 30);
        panel->move(panel->x() + shift, panel->y());
    }
}

void TMainForm::DevPanelClick(QObject *Sender)
{
    // Only the label names a device; the select request runs on this thread, where the device
    // object shows its page.
    auto *label = qobject_cast<QLabel *>(Sender);
    if (label == nullptr || !label->objectName().endsWith(QLatin1String("dev")))
        return;
    const QString name = label->property("DevName").toString();
    TDeviceType type = TDeviceType::typUnknown;
    if (!m_deviceManager->GetDeviceType(name, type))
        return;
    PostSelectRequest(type, name);
}

void TMainForm::RunSliders()
{
    if (m_slidersRunning || m_sliders.empty())
        return;
    m_slidersRunning = true;
    // The first panel decides: out of view, the run brings every panel in; otherwise it takes them out.
    const TPanelSlider &first = *m_sliders.front();
    m_runIntoView = first.Panel() && first.Panel()->x() == first.MaxPos();
    m_panelsRun.clear();
    RunSliderStep();
}

// One slider, then the next one 500 ms later through the event loop (no nested loop to re-enter).
// The next is the first panel not yet run: a device coming or going in between rebuilds the list.
void TMainForm::RunSliderStep()
{
    const auto notRun = [this](const std::unique_ptr<TPanelSlider> &slider) {
        return slider->Panel() &&
               std::find(m_panelsRun.begin(), m_panelsRun.end(), slider->Panel()) == m_panelsRun.end();
    };
    const auto next = std::find_if(m_sliders.begin(), m_sliders.end(), notRun);
    if (next == m_sliders.end()) {
        m_slidersRunning = false;
        return;
    }
    TPanelSlider &slider = **next;
    m_panelsRun.emplace_back(slider.Panel());
    // A panel that joined the run when it arrived is already on its way.
    if ((slider.Panel()->x() == slider.MaxPos()) == m_runIntoView)
        slider.Run();
    if (std::find_if(m_sliders.begin(), m_sliders.end(), notRun) == m_sliders.end()) {
        m_slidersRunning = false;
        return;
    }
    QTimer::singleShot(SliderSpacingMs, this, [this] { guarded("RunSliders", [this] { RunSliderStep(); }); });
}
