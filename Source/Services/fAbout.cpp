/*
 * Builds a fixed-size modal dialog that shows the application's window icon, a bold product name,
 * a version line and a build-time line, with a centred OK button that accepts it. The constructor
 * lays out the widgets and leaves the version and date labels empty. Each show event centres the
 * window and then fills those two labels through FormShow, wrapped in CatchAndLog under the name
 * "FormAbout.FormShow".
 */
#include "Services/fAbout.h"

#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uLog.h"
#include "Foundation/uVersion.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The dialog's fixed size in pixels; the layout must fit the icon, three labels and the button
// inside it.
constexpr int kFormWidth = 320;
constexpr int kFormHeight = 250;
constexpr int kIconSize = 64;

} // namespace

TFormAbout::TFormAbout(QWidget *parent) : TFormBase<QDialog>(parent)
{
    setObjectName(QStringLiteral("FormAbout"));
    setWindowTitle(QStringLiteral("About"));
    setModal(true);
    setFixedSize(kFormWidth, kFormHeight);

    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("ProgramIcon"));
    icon->setAlignment(Qt::AlignCenter);
    // With no application icon set, the icon label stays empty but still takes its row in the
    // layout.
    const QIcon programIcon = QApplication::windowIcon();
    if (!programIcon.isNull())
        icon->setPixmap(programIcon.pixmap(kIconSize, kIconSize));

    // Makes a centred label owned by the dialog through Qt parenting and gives it an object name.
    const auto label = [this](const char *name, const QString &text) {
        auto *l = new QLabel(text, this);
        l->setObjectName(QString::fromLatin1(name));
        l->setAlignment(Qt::AlignCenter);
        return l;
    };
    ProductName = label("ProductName", QStringLiteral("ZAV Configuration"));
    QFont bold = ProductName->font();
    bold.setBold(true);
    ProductName->setFont(bold);
    // Left empty here; FormShow rewrites both on every show.
    Version = label("Version", QString());
    BuildDate = label("BuildDate", QString());

    auto *ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("btnOk"));
    // Enter in the dialog presses OK, which accepts it.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(icon);
    layout->addWidget(ProductName);
    layout->addWidget(Version);
    layout->addWidget(BuildDate);
    layout->addStretch();
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addStretch();
    layout->addLayout(buttons);
}

void TFormAbout::showEvent(QShowEvent *event)
{
    TFormBase<QDialog>::showEvent(event);
    CenterWindow(this);
    CatchAndLog("FormAbout.FormShow", [this] { FormShow(); });
}

void TFormAbout::FormShow()
{
    // The file version and build id joined by "@": "1.2" and "abc" give "1.2@abc".
    Version->setText(GetFileVersion() + QStringLiteral("@") + GetBuildId());
    const QDateTime built = GetFileDateTime(QCoreApplication::applicationFilePath());
    // An invalid time leaves the line blank; otherwise year/month/day and a 24-hour time.
    BuildDate->setText(built.isValid() ? built.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")) : QString());
}
