/*
 * A modal dialog that asks for one line of text, reusing the result codes of the information
 * dialog. Execute fills the title, caption and proposed value and then blocks in exec. It writes
 * the edited text back into Value only when OK ended the loop; Cancel, Esc and closing the window
 * leave Value untouched and return false.
 */
#include "Foundation/Widgets/fInputBox.h"

#include "Foundation/Widgets/fInformationDialog.h"
#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uConsts.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TInputBox::TInputBox(QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("InputBox"));
    setWindowTitle(ApplicationTitle());
    setFixedSize(349, 82);

    lblCaption = new QLabel(this);
    lblCaption->setObjectName(QStringLiteral("lblCaption"));
    lblCaption->move(16, 20);
    lblCaption->setTextFormat(Qt::PlainText);

    Query = new QLineEdit(this);
    Query->setObjectName(QStringLiteral("Query"));
    Query->setGeometry(130, 17, 210, 24);

    btnOk = new QPushButton(QStringLiteral("&OK"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setGeometry(174, 47, 75, 25);
    // Each button stores its code in m_result before done, because Execute reads m_result and not
    // the return value of exec.
    connect(btnOk, &QPushButton::clicked, this, [this] {
        m_result = DialogResultOk;
        done(m_result);
    });

    btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(265, 47, 75, 25);
    connect(btnCancel, &QPushButton::clicked, this, [this] {
        m_result = DialogResultCancel;
        done(m_result);
    });

    ApplyThemeCursor(this);
}

bool TInputBox::Execute(const QString &Title, const QString &sCaption, QString &Value)
{
    setWindowTitle(Title);
    lblCaption->setText(sCaption);
    lblCaption->adjustSize();
    Query->setText(Value);
    exec();
    if (m_result != DialogResultOk)
        return false;
    Value = Query->text();
    return true;
}

void TInputBox::showEvent(QShowEvent *event)
{
    btnOk->setText(QStringLiteral("OK"));
    m_result = DialogResultClosed;
    QDialog::showEvent(event);
    // The proposed text is selected: typing replaces it, and the cursor keys keep it.
    Query->setFocus();
    Query->selectAll();
}

// Esc and closing the window end with the -1 set on show, so Execute returns false.
void TInputBox::reject()
{
    done(m_result);
}

// A fresh box is made for each call, so no result carries over from one call to the next.
bool ShowInputBox(const QString &Title, const QString &Caption, QString &Value)
{
    TInputBox box;
    return box.Execute(Title, Caption, Value);
}
