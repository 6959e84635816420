/*
 * Makes German the default locale, even if no catalogue loads, then installs the first Qt
 * catalogue found.
 */
#include "germantexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool installGermanToolkitTexts()
{
    const QLocale german(QLocale::German, QLocale::Germany);
    QLocale::setDefault(german);

    // Installing a translator does not transfer ownership, so the application object is its parent
    // and keeps it alive.
    auto *translator = new QTranslator(QCoreApplication::instance());
    const QStringList folders{ QCoreApplication::applicationDirPath() + u"/translations"_qs,
                               QLibraryInfo::path(QLibraryInfo::TranslationsPath) };
    for (const QString &folder : folders) {
        if (translator->load(german, u"qtbase"_qs, u"_"_qs, folder))
            return QCoreApplication::installTranslator(translator);
    }
    delete translator;
    return false;
}
