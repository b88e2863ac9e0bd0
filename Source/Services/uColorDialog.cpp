/*
 * Wraps Qt's colour dialog with a staged colour and custom-colour list: Execute pushes them into
 * the dialog, runs it modally, then reads the custom slots back and keeps the selection only on
 * OK.
 */
#include "Services/uColorDialog.h"

#include <QLayout>

ColorDialog::ColorDialog(QWidget *parent) : TFormBase<QColorDialog>(parent)
{
    setObjectName(QStringLiteral("ColorDialog"));
    setOption(QColorDialog::DontUseNativeDialog, true);
    setOption(QColorDialog::ShowAlphaChannel, false);
    // The dialog's own layout fixes the size to its contents; the size is ours here.
    if (layout() != nullptr)
        layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
    setSizeGripEnabled(false);
    setFixedSize(DialogWidth, DialogHeight);
    // Preview is emitted only while Execute runs; setCurrentColor is called before m_running is
    // set, so the starting colour produces no preview.
    connect(this, &QColorDialog::currentColorChanged, this, [this](const QColor &color) {
        if (m_running)
            emit Preview(color);
    });
}

void ColorDialog::SetColor(const QColor &color)
{
    FColor = color;
}

void ColorDialog::SetCustomColors(const QList<QColor> &colors)
{
    // Extra colours are dropped: with 16 slots and 20 colours given, only the first 16 are kept.
    FCustomColors = colors.mid(0, QColorDialog::customCount());
}

bool ColorDialog::Execute()
{
    // Slots beyond the staged list keep whatever they held before.
    for (int i = 0; i < FCustomColors.size(); ++i)
        QColorDialog::setCustomColor(i, FCustomColors.at(i));
    setCurrentColor(FColor);
    m_running = true;
    const bool accepted = exec() == QDialog::Accepted;
    m_running = false;
    FCustomColors.clear();
    for (int i = 0; i < QColorDialog::customCount(); ++i)
        FCustomColors.append(QColorDialog::customColor(i));
    if (accepted)
        FColor = selectedColor();
    else
        emit Preview(FColor);
    return accepted;
}
