#include "fontsubstitutes.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>

void installFontSubstitutes()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;

    const QStringList families = QFontDatabase::families();
    if (!families.contains(u"Tahoma"_qs, Qt::CaseInsensitive)) {
        // Debian ships a metric-compatible Tahoma with Wine's fonts, outside fontconfig's path.
        for (const QString &file : { u"/usr/share/wine/fonts/tahoma.ttf"_qs,
                                     u"/usr/share/wine/fonts/tahomabd.ttf"_qs }) {
            if (QFile::exists(file))
                QFontDatabase::addApplicationFont(file);
        }
    }
    if (!families.contains(u"Arial"_qs, Qt::CaseInsensitive))
        QFont::insertSubstitution(u"Arial"_qs, u"Liberation Sans"_qs);
    if (!families.contains(u"System"_qs, Qt::CaseInsensitive))
        QFont::insertSubstitution(u"System"_qs, u"DejaVu Sans"_qs);
}
