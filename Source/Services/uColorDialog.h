#pragma once

#include "Services/uFormCursor.h"

#include <QColor>
#include <QColorDialog>
#include <QList>

// The program's colour dialog: always Qt's own dialog (a desktop's native one would ignore the
// theme and size), without alpha, held at 750 x 550. Custom colours go in and come back; changes
// of the selection are previewed live, and Cancel previews the starting colour again.
class ColorDialog : public TFormBase<QColorDialog>
{
    Q_OBJECT
public:
    static constexpr int DialogWidth = 750;
    static constexpr int DialogHeight = 550;

    explicit ColorDialog(QWidget *parent = nullptr);

    QColor Color() const { return FColor; }
    void SetColor(const QColor &color);
    // At most QColorDialog::customCount() colours; the dialog's slots are shared by all dialogs.
    QList<QColor> CustomColors() const { return FCustomColors; }
    void SetCustomColors(const QList<QColor> &colors);

    // Runs the dialog modally. OK: true, Color() holds the selection. Cancel: false, Color()
    // unchanged, Preview emitted with it. CustomColors() holds the dialog's custom colours after
    // either.
    bool Execute();

signals:
    void Preview(const QColor &color);

private:
    QColor FColor = Qt::black;
    QList<QColor> FCustomColors;
    bool m_running = false;
};
