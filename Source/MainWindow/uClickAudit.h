#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// The owner a click is reported under: the nearest ancestor that is a window or a device frame
// (a class named TFrame..., or a device page); none for a window itself.
QWidget *AuditOwner(QWidget *control);

// The debug lines one left click on `control` is reported with: "[owner][control][page] Clicked",
// then, by the control's kind, its value as the click finds it (a check box's state the click is
// about to give). Empty when the control has no owner. Qt's inner parts (a spin box's editor) are
// reported as the control they belong to.
QStringList ClickAuditLines(QWidget *control, const QString &pageCaption);

// The application-wide click audit: every left-button release on a control, disabled ones
// included, writes its lines to application.log at debug level. Installed on the application.
class TClickAudit : public QObject
{
    Q_OBJECT
public:
    // pageCaption: the caption of the main window's active page, asked at each click.
    TClickAudit(std::function<QString()> pageCaption, QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<QString()> m_pageCaption;
};
