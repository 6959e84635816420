#include "fontsubstitutes.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

void installFontSubstitutes()
{
    // On Linux fontconfig resolves the families by name (packaging/fontconfig/61-kalvora-update.conf).
#ifdef Q_OS_WIN
    static bool installed = false;
    if (installed)
        return;
    installed = true;

    QFontDatabase::addApplicationFont(u":/fonts/DejaVuSans.ttf"_qs);
    // A Windows without Arial (Qt's offscreen platform reads one folder only) takes its metric twin.
    if (!QFontDatabase::families().contains(u"Arial"_qs, Qt::CaseInsensitive))
        QFont::insertSubstitution(u"Arial"_qs, u"Liberation Sans"_qs);
#endif
}

QString drawingFamily(const QString &family, qreal devicePixelRatio)
{
#ifdef Q_OS_WIN
    // "System" is a raster face on Windows, drawn as the form was designed at 96 dpi; at 150 % it
    // would stay small or turn blocky. There, and on a Windows without it, the window draws it with
    // the scalable face it has on Linux, built into the program.
    if (family.compare(u"System"_qs, Qt::CaseInsensitive) == 0
        && (devicePixelRatio != 1.0
            || !QFontDatabase::families().contains(u"System"_qs, Qt::CaseInsensitive)))
        return u"DejaVu Sans"_qs;
#else
    Q_UNUSED(devicePixelRatio);
#endif
    return family;
}
