#pragma once

#include <QDoubleSpinBox>
#include <QSpinBox>

// Spin boxes that tell the user's own changes from the program's: UserChanged follows a number
// typed into the box and a step by its arrows, keys or wheel that changed the value, never a
// setValue or a range that clamps.
class TSpinEdit : public QSpinBox
{
    Q_OBJECT

public:
    explicit TSpinEdit(QWidget *parent = nullptr);
    void stepBy(int steps) override;

signals:
    void UserChanged();
};

class TFloatSpinEdit : public QDoubleSpinBox
{
    Q_OBJECT

public:
    explicit TFloatSpinEdit(QWidget *parent = nullptr);
    void stepBy(int steps) override;

signals:
    void UserChanged();
};
