#pragma once

#include <QBasicTimer>
#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QPixmap>
#include <QStringList>
#include <QWidget>

#include <array>

// A centred, several-line text that fades out and back in, over and over, while it shows: the
// program's banner. Each line may start with a font mark "<Title1>", "<Title2>" or "<Title3>" that
// selects font 0, 1 or 2 for it; a line without a mark uses font 1. The mark is not shown.
//
// The label paints its text at the current opacity itself, FrameMs apart: a graphics effect would
// render the widget offscreen on every frame of the fade, which costs a tenth of a core.
class TFadeLabel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int FontCount = 3;
    // One fade cycle: down to MinOpacity and back up.
    static constexpr int FadeMs = 2500;
    static constexpr double MinOpacity = 0.35;
    // 10 frames a second: steps of 5 % opacity, smooth enough for a fade this slow. Each frame
    // wakes the GUI thread twice: its timer, and the X flush waiting for the server to take the
    // text's pixels.
    static constexpr int FrameMs = 100;

    explicit TFadeLabel(QWidget *parent = nullptr);

    // Lines separated by CR LF (or LF), each with its optional font mark.
    void SetLines(const QString &text);
    QStringList Lines() const;
    // The shown text of line i, without its mark, and the font index it uses.
    QString LineText(int i) const { return m_lines.value(i).text; }
    int LineFont(int i) const { return m_lines.value(i).font; }

    QFont Font(int index) const { return m_fonts.at(index); }
    void SetFont(int index, const QFont &font);
    // An invalid colour draws with the palette's window text colour.
    QColor FontColor(int index) const { return m_colors.at(index); }
    void SetFontColor(int index, const QColor &color);

    // The fading runs only while the label shows and its window paints (not minimized, mapped).
    bool Fading() const { return m_frames.isActive(); }
    // The opacity the text is painted at now.
    double Opacity() const { return m_opacity; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void timerEvent(QTimerEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Line
    {
        QString text;
        int font = 1;
    };

    QList<Line> m_lines;
    std::array<QFont, FontCount> m_fonts;
    std::array<QColor, FontCount> m_colors;
    // Draws the lines at full opacity into m_text.
    void RenderText();

    // The lines drawn once; each frame blends this at its opacity (text drawn at an opacity
    // below 1 blends glyph by glyph on the raster engine's worker threads).
    QPixmap m_text;
    QRect m_textRect; // where m_text holds text
    QBasicTimer m_frames;
    QElapsedTimer m_clock; // the fade's phase
    double m_opacity = 1.0;
    // A frame was asked for and has not been painted yet.
    bool m_framePending = false;
};
