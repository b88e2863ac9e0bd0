#pragma once

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>

// Spin boxes that tell the user's own changes from the program's: UserChanged follows a number
// typed into the box and a step by its arrows, keys or wheel that changed the value, never a
// setValue or a range that clamps.
//
// The following is the same for the whole and the fractional box; moc reads no templates, so each
// box declares its signal itself and the template raises it.
template <class Box, class Self> class TUserSpinBox : public Box
{
public:
    explicit TUserSpinBox(QWidget *parent = nullptr) : Box(parent)
    {
        // textEdited comes only from the user's typing (and pasting), not from the text the box sets.
        QObject::connect(this->lineEdit(), &QLineEdit::textEdited, this, [this] { Announce(); });
    }

    void stepBy(int steps) override
    {
        const auto before = this->value();
        Box::stepBy(steps);
        if (this->value() != before)
            Announce();
    }

private:
    void Announce() { emit static_cast<Self *>(this)->UserChanged(); }
};

class TSpinEdit : public TUserSpinBox<QSpinBox, TSpinEdit>
{
    Q_OBJECT

public:
    using TUserSpinBox::TUserSpinBox;

signals:
    void UserChanged();
};

class TFloatSpinEdit : public TUserSpinBox<QDoubleSpinBox, TFloatSpinEdit>
{
    Q_OBJECT

public:
    using TUserSpinBox::TUserSpinBox;

signals:
    void UserChanged();
};
