#pragma once

#include "Services/uFormCursor.h"

#include <QDialog>

class QLabel;

// The about box: product name, version "@" build id, and when the program file was last built.
class TFormAbout : public TFormBase<QDialog>
{
    Q_OBJECT
public:
    explicit TFormAbout(QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void FormShow();

    QLabel *ProductName = nullptr;
    QLabel *Version = nullptr;
    QLabel *BuildDate = nullptr;
};
