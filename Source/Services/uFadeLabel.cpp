#include "Services/uFadeLabel.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QTimerEvent>

#include <algorithm>

namespace {

const QRegularExpression &FontMark()
{
    static const QRegularExpression mark(QStringLiteral("^<Title([1-3])>"));
    return mark;
}

// Down to MinOpacity in the first half of the cycle, back up in the second, linearly.
double OpacityAt(qint64 elapsedMs)
{
    const double t = double(elapsedMs % TFadeLabel::FadeMs) / TFadeLabel::FadeMs;
    const double depth = 1.0 - TFadeLabel::MinOpacity;
    return t < 0.5 ? 1.0 - depth * t * 2.0 : TFadeLabel::MinOpacity + depth * (t - 0.5) * 2.0;
}

} // namespace

TFadeLabel::TFadeLabel(QWidget *parent) : QWidget(parent)
{
    // Title, plain line, second title: large, small, medium.
    const int pixelSizes[FontCount] = {18, 12, 14};
    for (int i = 0; i < FontCount; ++i) {
        m_fonts[i] = font();
        m_fonts[i].setPixelSize(pixelSizes[i]);
        m_fonts[i].setBold(i != 1);
    }
}

void TFadeLabel::SetLines(const QString &text)
{
    m_lines.clear();
    QString all = text;
    all.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (const QString &raw : all.split(QLatin1Char('\n'))) {
        Line line;
        line.text = raw;
        if (const QRegularExpressionMatch m = FontMark().match(raw); m.hasMatch()) {
            line.font = m.captured(1).toInt() - 1;
            line.text = raw.mid(m.capturedLength());
        }
        m_lines.append(line);
    }
    m_text = QPixmap();
    updateGeometry();
    update();
}

QStringList TFadeLabel::Lines() const
{
    QStringList lines;
    for (const Line &line : m_lines)
        lines.append(line.text);
    return lines;
}

void TFadeLabel::SetFont(int index, const QFont &font)
{
    m_fonts.at(index) = font;
    m_text = QPixmap();
    updateGeometry();
    update();
}

void TFadeLabel::SetFontColor(int index, const QColor &color)
{
    m_colors.at(index) = color;
    m_text = QPixmap();
    update();
}

QSize TFadeLabel::sizeHint() const
{
    int width = 0;
    int height = 0;
    for (const Line &line : m_lines) {
        const QFontMetrics fm(m_fonts.at(line.font));
        width = std::max(width, fm.horizontalAdvance(line.text));
        height += fm.height();
    }
    return {width + 8, height + 4};
}

void TFadeLabel::paintEvent(QPaintEvent *)
{
    m_framePending = false;
    // Painted again after frames went unpainted (the window was unmapped or covered): fade on.
    if (isVisible() && !m_frames.isActive())
        m_frames.start(FrameMs, this);
    const qreal dpr = devicePixelRatioF();
    if (m_text.isNull() || m_text.size() != size() * dpr || m_text.devicePixelRatio() != dpr)
        RenderText();
    QPainter p(this);
    p.setOpacity(m_opacity);
    p.drawPixmap(0, 0, m_text);
}

void TFadeLabel::RenderText()
{
    const qreal dpr = devicePixelRatioF();
    m_text = QPixmap(size() * dpr);
    m_text.setDevicePixelRatio(dpr);
    m_text.fill(Qt::transparent);
    m_textRect = QRect();
    QPainter p(&m_text);
    int height = 0;
    for (const Line &line : m_lines)
        height += QFontMetrics(m_fonts.at(line.font)).height();
    int y = (this->height() - height) / 2;
    for (const Line &line : m_lines) {
        const QFont &f = m_fonts.at(line.font);
        const QColor &c = m_colors.at(line.font);
        p.setFont(f);
        p.setPen(c.isValid() ? c : palette().color(QPalette::WindowText));
        const int lineHeight = QFontMetrics(f).height();
        QRect drawn;
        p.drawText(QRect(0, y, width(), lineHeight), Qt::AlignCenter, line.text, &drawn);
        m_textRect |= drawn;
        y += lineHeight;
    }
}

void TFadeLabel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        m_text = QPixmap();
}

void TFadeLabel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_clock.start();
    m_opacity = 1.0;
    m_framePending = false;
    m_frames.start(FrameMs, this);
}

void TFadeLabel::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A hidden banner (another page, a minimized window) costs no wakes.
    m_frames.stop();
    m_opacity = 1.0;
}

void TFadeLabel::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_frames.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    // The last frame was never painted: nothing of the label is on screen. The next paint
    // (the window mapped or uncovered again) starts the frames again.
    if (m_framePending) {
        m_frames.stop();
        return;
    }
    m_opacity = OpacityAt(m_clock.elapsed());
    m_framePending = true;
    // Only the text's pixels change: the fewer sent to the X server, the less the flush waits.
    if (m_textRect.isValid())
        update(m_textRect.adjusted(-1, -1, 1, 1));
    else
        update();
}
