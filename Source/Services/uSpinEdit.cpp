#include "Services/uSpinEdit.h"

#include <QLineEdit>

// textEdited comes only from the user's typing (and pasting), not from the text the box sets.
TSpinEdit::TSpinEdit(QWidget *parent) : QSpinBox(parent)
{
    connect(lineEdit(), &QLineEdit::textEdited, this, &TSpinEdit::UserChanged);
}

void TSpinEdit::stepBy(int steps)
{
    const int before = value();
    QSpinBox::stepBy(steps);
    if (value() != before)
        emit UserChanged();
}

TFloatSpinEdit::TFloatSpinEdit(QWidget *parent) : QDoubleSpinBox(parent)
{
    connect(lineEdit(), &QLineEdit::textEdited, this, &TFloatSpinEdit::UserChanged);
}

void TFloatSpinEdit::stepBy(int steps)
{
    const double before = value();
    QDoubleSpinBox::stepBy(steps);
    if (value() != before)
        emit UserChanged();
}
