#include "Services/uFadeLabel.h"

#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>
#include <QRegularExpression>

#include <algorithm>

namespace {

const QRegularExpression &FontMark()
{
    static const QRegularExpression mark(QStringLiteral("^<Title([1-3])>"));
    return mark;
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
    m_fade = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(m_fade);
    m_fading = new QPropertyAnimation(m_fade, "opacity", this);
    m_fading->setDuration(FadeMs);
    m_fading->setKeyValues({{0.0, 1.0}, {0.5, MinOpacity}, {1.0, 1.0}});
    m_fading->setLoopCount(-1);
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
    updateGeometry();
    update();
}

void TFadeLabel::SetFontColor(int index, const QColor &color)
{
    m_colors.at(index) = color;
    update();
}

bool TFadeLabel::Fading() const
{
    return m_fading->state() == QAbstractAnimation::Running;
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
    QPainter p(this);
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
        p.drawText(QRect(0, y, width(), lineHeight), Qt::AlignCenter, line.text);
        y += lineHeight;
    }
}

void TFadeLabel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_fading->start();
}

void TFadeLabel::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A hidden banner costs no repaints.
    m_fading->stop();
    m_fade->setOpacity(1.0);
}
