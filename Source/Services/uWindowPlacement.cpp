/*
 * Places windows by plain rectangle arithmetic on frames and an available area the caller
 * supplies. RightEdge and BottomEdge give exclusive edges, and Clamp fits one span into them.
 * KeepPairOnArea and DockedLogPos clamp on both axes, while ToastPositions stacks frames upwards
 * from the bottom-right corner.
 */
#include "Services/uWindowPlacement.h"

#include <algorithm>

namespace WindowPlacement {

namespace {

// The first pixel past the area.
int RightEdge(const QRect &r)
{
    return r.x() + r.width();
}
int BottomEdge(const QRect &r)
{
    return r.y() + r.height();
}

// Moves a span [pos, pos + size) into [lo, hi) as little as possible; a span longer than the
// room keeps its start at lo.
int Clamp(int pos, int size, int lo, int hi)
{
    // Clamp(90, 20, 0, 100) moves the start to 80; Clamp(0, 150, 0, 100) first gives -50, which
    // the next line lifts back to 0.
    if (pos + size > hi)
        pos = hi - size;
    return std::max(pos, lo);
}

} // namespace

int CentredPairLeft(const QRect &area, int mainWidth, int logWidth)
{
    // Area x 0, width 1000, main 600, log 300 gives 0 + 100 / 2 = 50.
    return area.x() + (area.width() - mainWidth - logWidth) / 2;
}

int DockedLogWidth(int areaWidth, int mainFrameWidth, int frameExtra, int preferred, int least)
{
    // std::clamp needs its low bound not above its high one, hence max(least, preferred). Area
    // 1920, main 1200, extra 10 leaves 705; with preferred 500 and least 200 that gives 500.
    return std::clamp(areaWidth - mainFrameWidth - DockGap - frameExtra, least, std::max(least, preferred));
}

QPoint KeepPairOnArea(const QRect &mainFrame, const QSize &logFrame, const QRect &area)
{
    const bool withLog = !logFrame.isEmpty();
    // The gap counts only when a log frame is shown.
    const int width = mainFrame.width() + (withLog ? DockGap + logFrame.width() : 0);
    const int height = std::max(mainFrame.height(), withLog ? logFrame.height() : 0);
    return {Clamp(mainFrame.x(), width, area.x(), RightEdge(area)),
            Clamp(mainFrame.y(), height, area.y(), BottomEdge(area))};
}

QPoint DockedLogPos(const QRect &mainFrame, const QPoint &relPos, const QSize &logFrame, const QRect &area)
{
    const QPoint preferred = mainFrame.topLeft() + relPos;
    const int y = Clamp(preferred.y(), logFrame.height(), area.y(), BottomEdge(area));
    // The preferred x is kept only when the whole log frame fits across the area; y is clamped on
    // its own in every case.
    if (preferred.x() >= area.x() && preferred.x() + logFrame.width() <= RightEdge(area))
        return {preferred.x(), y};
    const int left = mainFrame.x() - DockGap - logFrame.width();
    if (left >= area.x() && left + logFrame.width() <= RightEdge(area))
        return {left, y};
    return {Clamp(preferred.x(), logFrame.width(), area.x(), RightEdge(area)), y};
}

std::vector<QPoint> ToastPositions(const std::vector<QSize> &framesNewestFirst, const QRect &area)
{
    std::vector<QPoint> places;
    places.reserve(framesNewestFirst.size());
    int columnRight = RightEdge(area);
    int columnLeft = columnRight;
    int top = BottomEdge(area);
    bool columnEmpty = true;
    for (const QSize &frame : framesNewestFirst) {
        // A column that already holds a toast is never left empty by this check, so an oversized
        // toast still gets a place.
        if (!columnEmpty && top - frame.height() < area.y()) {
            columnRight = columnLeft;
            top = BottomEdge(area);
            columnEmpty = true;
        }
        // A toast taller than the whole area keeps its top on it.
        top = std::max(top - frame.height(), area.y());
        const int left = columnRight - frame.width();
        // The column's left edge follows its widest toast, so the next column starts left of all
        // of them.
        columnLeft = columnEmpty ? left : std::min(columnLeft, left);
        columnEmpty = false;
        places.emplace_back(left, top);
    }
    return places;
}

} // namespace WindowPlacement
