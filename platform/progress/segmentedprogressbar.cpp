#include "segmentedprogressbar.h"

#include <QPainter>
#include <qdrawutil.h>

namespace {

// One pixel of border and one of space around the fill.
constexpr int Inset = 2;
constexpr int BlockGap = 2;

} // namespace

SegmentedProgressBar::SegmentedProgressBar(QWidget *parent) : QProgressBar(parent)
{
    setTextVisible(false);
}

void SegmentedProgressBar::setSmooth(bool smooth)
{
    if (m_smooth == smooth)
        return;
    m_smooth = smooth;
    update();
}

void SegmentedProgressBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPalette &pal = palette();
    painter.fillRect(rect(), pal.button());

    const QRect inner = rect().adjusted(Inset, Inset, -Inset, -Inset);
    const qint64 range = qint64(maximum()) - minimum();
    const qint64 done = qBound<qint64>(0, qint64(value()) - minimum(), range);
    if (range > 0 && done > 0 && !inner.isEmpty()) {
        const int filled = int((inner.width() * done + range / 2) / range);
        painter.setClipRect(inner);
        if (m_smooth) {
            painter.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()),
                             pal.highlight());
        } else {
            // Blocks two thirds as wide as they are high; the block that reaches past the filled
            // width is drawn whole, as the classic control does.
            const int block = qMax(2, inner.height() * 2 / 3);
            for (int x = 0; x < filled; x += block + BlockGap)
                painter.fillRect(QRect(inner.left() + x, inner.top(), block, inner.height()),
                                 pal.highlight());
        }
        painter.setClipping(false);
    }

    qDrawShadePanel(&painter, rect(), pal, true, 1);
}
