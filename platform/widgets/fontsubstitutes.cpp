#include "fontsubstitutes.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>

void installFontSubstitutes()
{
    // On Linux fontconfig resolves the families by name (packaging/fontconfig/61-kalvora-update.conf).
#ifdef Q_OS_WIN
    static bool installed = false;
    if (installed)
        return;
    installed = true;

    // "System" is a raster face on Windows: at 150 % it would stay small or turn blocky. The window
    // draws it with the scalable face it has on Linux, built into the program.
    QFile face(u":/fonts/DejaVuSans.ttf"_qs);
    if (face.open(QIODevice::ReadOnly) && QFontDatabase::addApplicationFontFromData(face.readAll()) >= 0)
        QFont::insertSubstitution(u"System"_qs, u"DejaVu Sans"_qs);
    // A Windows without Arial (Qt's offscreen platform reads one folder only) takes its metric twin.
    if (!QFontDatabase::families().contains(u"Arial"_qs, Qt::CaseInsensitive))
        QFont::insertSubstitution(u"Arial"_qs, u"Liberation Sans"_qs);
#endif
}
