/*
 * Builds the adapter page: a drawn chip with pin buttons on its four sides, a device group with a
 * Save button, and one context menu of pin functions built from the settings. Adapter replies
 * reach HandleReply; the version reply goes to the request chain, and a configuration reply is
 * posted through PostRecord so that ShowPinConfig puts each pin's code into PinData and its
 * caption on its button. A menu choice sets one pin's caption and code, Reset gives it back its
 * name and code 0, and Save writes PinData to the adapter with "WAdapterConf".
 */
#include "Pages/fAdapter.h"

#include "Devices/uPacketSender.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"

#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Reply kinds that HandleReply tells apart.
constexpr std::uint8_t VersionKind = 0;
constexpr std::uint8_t ConfigKind = 1;
// Request ids passed on after a version or a configuration reply.
constexpr std::uint8_t VersionReqId = 0x91;
constexpr std::uint8_t ConfigReqId = 0x92;
// A pin shows at most 12 caption characters; its tooltip carries the whole text.
constexpr int PinCaptionChars = 12;
constexpr int PinFontPoints = 9;
// A pin caption starts this far into the pin (the button's caption origin) and keeps the pin's
// margin at its end.
constexpr int PinCaptionStart = 5;
constexpr int PinMargin = 4;
// Side of the first-pin dot's pixmap and label, in pixels.
constexpr int MarkerSize = 12;

// A "&" in a caption would become a mnemonic.
QString MenuText(const QString &caption)
{
    QString text = caption;
    // Example: "A&B" becomes "A&&B", which the menu shows as "A&B"; PinAssignClick and the menu
    // filter undo the doubling when they read an item's text.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString WithoutLineBreaks(const QString &text)
{
    QString out = text;
    // Only "\r\n" pairs are removed, then the surrounding whitespace is trimmed.
    return out.remove(QStringLiteral("\r\n")).trimmed();
}

QStringList AllowedEntries(int pin)
{
    const TBrimConfig *config = ConfigFile();
    // The pin's comma-separated list of allowed entries, with PinDefaults(pin) as the default and
    // as the whole list when there is no config file.
    const QString text =
        config ? config->ReadString(Keys::Adapter::Section, Keys::Adapter::PinKey(pin), PinDefaults(pin))
               : PinDefaults(pin);
    QStringList allowed;
    for (const QString &entry : text.split(QLatin1Char(','))) {
        // Entries that normalise to an empty string are dropped.
        const QString e = NormalisePinEntry(entry);
        if (!e.isEmpty())
            allowed << e;
    }
    return allowed;
}

QPixmap FirstPinDot()
{
    QPixmap pm(MarkerSize, MarkerSize);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xC8, 0xC8, 0xC8));
    // A light grey disc inset 1 pixel on a transparent 12×12 pixmap.
    p.drawEllipse(QRectF(1, 1, MarkerSize - 2, MarkerSize - 2));
    return pm;
}

} // namespace

TFrameAdapter::TFrameAdapter(QWidget *parent) : TDevicePage(parent)
{
    setObjectName(QStringLiteral("FrameAdapter"));

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    // The menu model must exist before MeasurePinLength, which measures its captions too.
    CreateMenus();
    // Measured before CreatePins, which sizes every pin from m_pinLength.
    m_pinLength = MeasurePinLength();

    auto *deviceGroup =
        CreateDeviceGroup(this, QStringLiteral("gAdapterDevice"), QStringLiteral("AdapterSelector"),
                          QStringLiteral("AdapterVIDPID"), AdapterSelector, AdapterVIDPID);
    btnSave = new QPushButton(QStringLiteral("Save"), deviceGroup);
    btnSave->setObjectName(QStringLiteral("btnSave"));
    deviceGroup->layout()->addWidget(btnSave);

    MCUContainer = new QGroupBox(this);
    MCUContainer->setObjectName(QStringLiteral("MCUContainer"));
    // The chip's offset is left as a margin on both sides, the room the pins take outside the
    // chip.
    MCUContainer->setFixedSize(2 * ChipLeft() + ChipSize, 2 * ChipTop() + ChipSize);
    MCUPanel = new QLabel(QStringLiteral("STM32F4xx"), MCUContainer);
    MCUPanel->setObjectName(QStringLiteral("MCUPanel"));
    MCUPanel->setAlignment(Qt::AlignCenter);
    MCUPanel->setFrameShape(QFrame::Box);
    MCUPanel->setStyleSheet(QStringLiteral("QLabel#MCUPanel { background: #262626; color: #c8c8c8; "
                                           "font-size: 18px; border: 1px solid #505050; }"));
    MCUPanel->setGeometry(ChipLeft(), ChipTop(), ChipSize, ChipSize);
    FirstPinMarker = new QLabel(MCUPanel);
    FirstPinMarker->setObjectName(QStringLiteral("FirstPinMarker"));
    FirstPinMarker->setPixmap(FirstPinDot());
    // The dot sits 15 pixels in from the chip's top-left corner, next to pin 1.
    FirstPinMarker->setGeometry(15, 15, MarkerSize, MarkerSize);
    CreatePins();

    auto *left = new QVBoxLayout;
    left->addWidget(deviceGroup);
    left->addStretch(1);
    auto *outer = new QHBoxLayout(this);
    outer->addLayout(left);
    outer->addWidget(MCUContainer, 1, Qt::AlignCenter);

    TFamilySetup setup;
    setup.Type = TDeviceType::typAdapter;
    setup.ProductIds = {AdapterIds};
    setup.Selector = AdapterSelector;
    setup.Placeholder = QStringLiteral("Select Adapter");
    setup.VidPid = AdapterVIDPID;
    setup.Obj = TObj::Adapter;
    // The request chain: the firmware version first, then the adapter configuration.
    setup.Chain = {ChainStep(TCmdDevice::Adapter, "RFWVer"), ChainStep(TCmdDevice::Adapter, "RAdapterConf")};
    setup.Global = &AdapterDevice;
    InitFamily(std::move(setup));

    connect(btnSave, &QPushButton::clicked, this,
            [this] { Guard(QStringLiteral("btnSaveClick"), [this] { btnSaveClick(); }); });
    // The pins show the adapter's assignment; Save sends it back. The chip holds the pins, so the
    // pins that never take a function stay disabled when it is enabled.
    GateOnRecords({ConfigKind}, {MCUContainer, btnSave});
    connect(PopupMenu1, &QMenu::triggered, this, [this](QAction *item) {
        Guard(QStringLiteral("PinAssignClick"), [this, item] {
            // Reset is matched by pointer; every other action carrying data is a function, while
            // the header, the separator and a group's own menu action carry none and do nothing.
            if (item == m_reset)
                R1Click();
            else if (item->data().isValid())
                PinAssignClick(item);
        });
    });

    for (QObject *component : findChildren<QObject *>())
        RegisterTimerInterval(objectName(), component);
}

TFrameAdapter::~TFrameAdapter()
{
    DetachDevice();
}

int TFrameAdapter::MeasurePinLength() const
{
    QFont f = font();
    f.setPointSize(PinFontPoints);
    const QFontMetrics fm(f);
    int widest = 0;
    const auto measure = [&](const QString &caption) {
        // Each caption is cut to 12 characters and trimmed as a pin would show it, plus 1 pixel.
        widest = std::max(widest, fm.horizontalAdvance(caption.left(PinCaptionChars).trimmed()) + 1);
    };
    for (const QString &name : PinNames())
        measure(name);
    for (const TPinMenuItem &item : m_model) {
        measure(item.caption);
        for (const TPinMenuItem &sub : item.items)
            measure(sub.caption);
    }
    // Example: a widest caption of 40 pixels gives 5 + 40 + 4 = 49; PinLong is the least length.
    return std::max(PinLong, PinCaptionStart + widest + PinMargin);
}

void TFrameAdapter::CreatePins()
{
    const int L = ChipLeft(), T = ChipTop(), W = ChipSize, H = ChipSize, Len = m_pinLength;
    for (int n = 1; n <= PinCount; ++n) {
        auto *pin = new TPin(n, MCUContainer);
        pin->setObjectName(QStringLiteral("Pin%1").arg(n));
        const QString name = PinNames().at(n - 1);
        pin->setText(name.left(PinCaptionChars));
        pin->setToolTip(WithoutLineBreaks(name));
        QFont f = pin->font();
        f.setPointSize(PinFontPoints);
        pin->setFont(f);
        pin->setContextMenuPolicy(Qt::CustomContextMenu);
        // The pin's place along its side, 0 to 11.
        const int k = (n - 1) % 12;
        // Pins 1–12 run down the left side, 13–24 left to right along the bottom, 25–36 up the
        // right side and the rest right to left along the top; each stands 1 pixel off the chip.
        if (n <= 12) {
            pin->setGeometry(L - Len - 1, T + PinPitch * k, Len, PinShort);
        } else if (n <= 24) {
            pin->setGeometry(L + PinPitch * k, T + H + 1, PinShort, Len);
        } else if (n <= 36) {
            pin->setGeometry(L + W + 1, T + H - PinShort - PinPitch * k, Len, PinShort);
        } else {
            pin->setGeometry(L + W - PinShort - PinPitch * k, T - Len - 1, PinShort, Len);
        }
        // Pins on the bottom and top stand upright, so their captions turn by 270 degrees.
        if ((n > 12 && n <= 24) || n > 36) {
            pin->SetTextAngle(270);
            pin->SetVerticalCaption(true);
        }
        pin->setEnabled(!IsDisabledPin(n));
        // The page's eventFilter shows the pin's code when the mouse enters it.
        pin->installEventFilter(this);
        connect(pin, &QWidget::customContextMenuRequested, this, [this, pin](const QPoint &pos) {
            Guard(QStringLiteral("PopupMenu1Popup"), [this, pin, pos] {
                // The menu opens only when PopupMenu1Popup found an allowed list for the pin.
                if (PopupMenu1Popup(pin->Tag()))
                    PopupMenu1->popup(pin->mapToGlobal(pos));
            });
        });
        // Pins is indexed by pin number; this loop fills slots 1 to PinCount only.
        Pins[static_cast<std::size_t>(n)] = pin;
    }
}

void TFrameAdapter::CreateMenus()
{
    PopupMenu1->clear();
    for (QMenu *group : std::as_const(m_groups))
        group->deleteLater();
    m_groups.clear();
    // Cleared so that the filter and FunctionItem compare against no action of the old menu.
    m_header = m_reset = m_separator = nullptr;

    const TBrimConfig *config = ConfigFile();
    // The model comes from the PinValues setting, or from its default when there is no config
    // file.
    m_model = BuildPinMenuModel(config ? config->Read(Keys::Adapter::PinValues)
                                       : Keys::Adapter::PinValues.Default());
    using Kind = TPinMenuItem::Kind;
    auto addFunction = [](QMenu *menu, const TPinMenuItem &item) {
        QAction *a = menu->addAction(MenuText(item.caption));
        a->setCheckable(true);
        // The function's code is the action's data, the value FunctionItem and PinAssignClick
        // read.
        a->setData(item.code);
        return a;
    };
    for (const TPinMenuItem &top : m_model) {
        switch (top.kind) {
        case Kind::Group: {
            QMenu *group = PopupMenu1->addMenu(MenuText(top.caption));
            // The group caption becomes its object name, the GROUP part of the "GROUP:ITEM" key
            // the menu filter builds.
            group->setObjectName(top.caption);
            group->menuAction()->setCheckable(true);
            for (const TPinMenuItem &item : top.items)
                addFunction(group, item);
            // A repeated group caption leaves only the last menu under that key.
            m_groups.insert(top.caption, group);
            break;
        }
        case Kind::Function:
            addFunction(PopupMenu1, top);
            break;
        case Kind::Reset:
            m_reset = PopupMenu1->addAction(top.caption);
            m_reset->setObjectName(QStringLiteral("R1"));
            break;
        case Kind::Separator:
            m_separator = PopupMenu1->addSeparator();
            break;
        case Kind::Header:
            m_header = PopupMenu1->addAction(top.caption);
            m_header->setObjectName(QStringLiteral("PinName"));
            m_header->setEnabled(false);
            break;
        }
    }
}

QAction *TFrameAdapter::FunctionItem(int code) const
{
    // Code 0 is an unassigned pin and matches no item.
    if (code == 0)
        return nullptr;
    // Actions are searched in menu order, a group's items where the group stands; the first match
    // wins, and Reset and the header never match.
    for (QAction *top : PopupMenu1->actions()) {
        if (top->menu()) {
            for (QAction *item : top->menu()->actions())
                if (item->data().toInt() == code)
                    return item;
        } else if (top != m_reset && top != m_header && top->data().isValid() &&
                   top->data().toInt() == code) {
            return top;
        }
    }
    return nullptr;
}

bool TFrameAdapter::PopupMenu1Popup(int pin)
{
    // Also refuses before CreateMenus has added a header.
    if (pin < 1 || pin > PinCount || !m_header)
        return false;
    m_menuPin = pin;
    m_header->setText(MenuText(PinNames().at(pin - 1)));
    const QStringList allowed = AllowedEntries(pin);

    // Filter: a function shows when its "GROUP:ITEM" (or bare caption) is allowed, a group when any
    // of its functions shows. Header, Reset and the separator show with any list.
    bool any = false;
    for (QAction *top : PopupMenu1->actions()) {
        if (QMenu *group = top->menu()) {
            bool groupShows = false;
            for (QAction *item : group->actions()) {
                // The item's text is un-doubled before the lookup; e.g. group "G" with item "A&&B"
                // gives the key "G:A&B".
                const QString key = group->objectName() + QLatin1Char(':') +
                                    item->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
                const bool shows = allowed.contains(key);
                item->setVisible(shows);
                groupShows = groupShows || shows;
            }
            top->setVisible(groupShows);
            any = any || groupShows;
        } else if (top == m_header || top == m_reset || top == m_separator) {
            // These three show whenever the list is not empty, even when no function shows.
            top->setVisible(!allowed.isEmpty());
        } else {
            const bool shows =
                allowed.contains(top->text().replace(QStringLiteral("&&"), QStringLiteral("&")));
            top->setVisible(shows);
            any = any || shows;
        }
    }

    // Check marks: only the pin's own function and its group; an unassigned pin checks nothing.
    for (QAction *top : PopupMenu1->actions()) {
        // Every check mark is cleared first, each group's menu action included.
        top->setChecked(false);
        if (QMenu *group = top->menu())
            for (QAction *item : group->actions())
                item->setChecked(false);
    }
    // The pin's code in PinData finds the item to check; a code with no menu item leaves all
    // unchecked.
    if (QAction *item = FunctionItem(PinData.Code(pin))) {
        item->setChecked(true);
        // The group's own menu action is checked too, found through m_groups by the group's
        // caption.
        if (const TPinMenuItem *group = FindPinGroup(m_model, PinData.Code(pin)))
            if (QMenu *menu = m_groups.value(group->caption))
                menu->menuAction()->setChecked(true);
    }
    // An empty list opens no menu.
    return !allowed.isEmpty();
}

void TFrameAdapter::SetPinFunction(int pin, const QString &caption, std::uint8_t code)
{
    TPin *button = Pins[static_cast<std::size_t>(pin)];
    // The highlight colour marks a pin that carries a function.
    button->SetTextColor(palette().color(QPalette::Highlight));
    button->setText(caption.left(PinCaptionChars).trimmed());
    button->setToolTip(WithoutLineBreaks(caption));
    // The code goes into PinData, the record Save sends.
    PinData.SetCode(pin, code);
}

void TFrameAdapter::ShowPinName(int pin)
{
    TPin *button = Pins[static_cast<std::size_t>(pin)];
    button->SetTextColor(QColor());
    button->setText(GetPinName(pin));
    button->setToolTip(WithoutLineBreaks(button->text()));
}

void TFrameAdapter::PinAssignClick(QAction *item)
{
    if (!item || m_menuPin < 1 || m_menuPin > PinCount)
        return;
    // Undoes the doubling MenuText applied, so the caption and tooltip read as configured.
    const QString caption = item->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
    // m_menuPin is the pin the menu was last opened for.
    SetPinFunction(m_menuPin, caption, static_cast<std::uint8_t>(item->data().toInt()));
}

void TFrameAdapter::R1Click()
{
    ResetPin(m_menuPin);
}

void TFrameAdapter::ResetPin(int pin)
{
    if (pin < 1 || pin > PinCount)
        return;
    ShowPinName(pin);
    // Code 0 is the unassigned value FunctionItem ignores.
    PinData.SetCode(pin, 0);
}

void TFrameAdapter::ShowPinCode(int pin)
{
    if (pin < 1 || pin > PinCount)
        return;
    // Example: pin 7 holding code 3 shows "7:3".
    ShowStatusPanel2(QStringLiteral("%1:%2").arg(pin).arg(PinData.Code(pin)));
}

void TFrameAdapter::ShowPinConfig(const TPinData &data)
{
    // The adapter's assignment as it is: every pin's code is kept (an unknown one too, so Save sends
    // it back unchanged), and a known function shows its caption.
    for (int pin = 1; pin <= PinCount; ++pin) {
        const std::uint8_t code = data.Code(pin);
        const TPinMenuItem *function = FindPinFunction(m_model, code);
        if (function)
            SetPinFunction(pin, function->caption, code);
        else
            ShowPinName(pin);
        // ShowPinName leaves PinData alone, so this store is what keeps a code no menu function
        // knows.
        PinData.SetCode(pin, code);
    }
}

void TFrameAdapter::btnSaveClick()
{
    SaveAdapterConf();
}

void TFrameAdapter::SaveAdapterConf()
{
    // The record is logged as JSON at debug level before it is written.
    LogMsg(LogLevel::Debug, QStringLiteral("[SaveAdapter]") + Trec4Json<TPinData>::Rec2J(PinData), false);
    SendWrite(TCmdDevice::Adapter, "WAdapterConf", PinData);
}

void TFrameAdapter::ShowNoDevice()
{
    // Each pin gets its name back and code 0.
    for (int pin = 1; pin <= PinCount; ++pin)
        ResetPin(pin);
}

bool TFrameAdapter::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Enter) {
        // Only TPin children are handled; the event goes on to the base filter either way.
        if (auto *pin = qobject_cast<TPin *>(watched))
            Guard(QStringLiteral("ShowPinCode"), [this, pin] { ShowPinCode(pin->Tag()); });
    }
    return TDevicePage::eventFilter(watched, event);
}

void TFrameAdapter::HandleAdapterReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                        const std::uint8_t *Data, std::uint16_t Size)
{
    DeliverReport(HidDev, ReportID, Data, Size);
}

void TFrameAdapter::HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                                std::span<const std::uint8_t> data)
{
    // No rate limit, no test of Requests; the adapter sends no live state the page uses.
    if (kind == VersionKind) {
        HandleChainVersionReply(data, VersionReqId);
        return;
    }
    // Other kinds are ignored and queue no further request.
    if (kind != ConfigKind)
        return;
    // A reply too short for the record is not decoded, yet the next request below is still queued.
    if (HasPayload(data, PayloadSizeOf<TPinData>, "configuration reply")) {
        if (CaptureRecvPkts())
            WritePacketTrace(QStringLiteral("[IN][SCONF]") +
                             FormatPacketDump(ReplyReportId, data.data(),
                                              static_cast<std::uint16_t>(data.size()),
                                              static_cast<int>(PayloadBegin), PinCount, false));
        // Decoded at once and captured by value, so the reply buffer need not outlive this call.
        const TPinData pins = GetRecord<TPinData>(data.data() + PayloadBegin);
        PostRecord(ConfigKind, HidDev, [this, pins] { ShowPinConfig(pins); });
    }
    // Queued after every configuration reply, decoded or not.
    Device().SendQueue(ConfigReqId, Obj());
}
