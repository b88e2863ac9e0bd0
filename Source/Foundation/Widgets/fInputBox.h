#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// The modal one-line query: OK gives 100, Cancel 101, Esc or closing the window -1. The result
// belongs to the instance.
class TInputBox : public QDialog
{
    Q_OBJECT
public:
    explicit TInputBox(QWidget *owner = nullptr);

    // Value is replaced by the edit text only when confirmed (answer true).
    bool Execute(const QString &Title, const QString &sCaption, QString &Value);
    int Result() const { return m_result; }

    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    int m_result = -1;
    QLabel *lblCaption;
    QLineEdit *Query;
    QPushButton *btnOk;
    QPushButton *btnCancel;
};

bool ShowInputBox(const QString &Title, const QString &Caption, QString &Value);
