// The faces of the wizard window, as the window itself chooses them on this PC's screen: the real
// window, built and not shown.
#include "points.h"

#include "app/main.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QMap>
#include <QScreen>

PointResult checkFonts()
{
    PointResult result{ u"fonts"_qs };
    TSDIAppForm form;
    const qreal ratio = form.devicePixelRatioF();
    const QScreen *screen = form.screen();
    const int dpi = screen ? qRound(screen->logicalDotsPerInch() * screen->devicePixelRatio()) : 0;
    const QStringList families = QFontDatabase::families();

    // For each family of the window definition: the face the window asks for, and the one that
    // draws it.
    QMap<QString, QStringList> seen;
    bool allDrawnAsAsked = true;
    QList<QWidget *> widgets = form.findChildren<QWidget *>();
    widgets.prepend(&form);
    for (const QWidget *widget : std::as_const(widgets)) {
        const QVariant family = widget->property("definitionFamily");
        if (!family.isValid())
            continue;
        const QString asked = widget->font().family();
        const QString drawn = QFontInfo(widget->font()).family();
        allDrawnAsAsked = allDrawnAsAsked && drawn.compare(asked, Qt::CaseInsensitive) == 0;
        const QString line = asked == drawn ? asked : asked + u" drawn by "_qs + drawn;
        QStringList &lines = seen[family.toString()];
        if (!lines.contains(line))
            lines << line;
    }
    QStringList parts, missing;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
        parts << u"%1: %2"_qs.arg(it.key(), it.value().join(u", "_qs));
        if (!families.contains(it.key(), Qt::CaseInsensitive))
            missing << it.key();
    }
    result.seen = u"screen at %1 dpi (device pixel ratio %2); %3"_qs.arg(dpi).arg(ratio).arg(
            parts.join(u"; "_qs));
    if (!missing.isEmpty())
        result.seen += u"; not on this PC: "_qs + missing.join(u", "_qs);
    const QStringList system = seen.value(u"System"_qs);
    if (runsUnderWine()) {
        result.seen =
                u"the faces are Wine's and the host's, not Windows' own; seen: "_qs + result.seen;
    } else if (!allDrawnAsAsked || !missing.isEmpty() || seen.size() != 3) {
        result.status = PointResult::Fail;
    } else if (ratio != 1.0) {
        result.seen +=
                u"; set the display to 100 % and run the check again for System at 96 dpi"_qs;
    } else {
        // At 96 dpi the form's "System" is the PC's own raster face, as the form was designed.
        result.status =
                system == QStringList{ u"System"_qs } ? PointResult::Pass : PointResult::Fail;
    }
    return result;
}
