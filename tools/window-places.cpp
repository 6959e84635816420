// Prints where the wizard window's named controls sit, as the window itself lays them out: one line
// "NAME X Y WIDTH HEIGHT" per control, in window coordinates, for scripts that work the window from
// outside (tools/lib/wizard-driver.sh). Needs no display: QT_QPA_PLATFORM=offscreen serves.
#include "app/main.h"

#include <QApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TSDIAppForm form;
    QTextStream out(stdout);
    const auto controls = form.findChildren<QWidget *>();
    for (const QWidget *control : controls) {
        if (control->objectName().isEmpty() || control->objectName().startsWith(u"qt_"))
            continue;
        const QPoint at = control->mapTo(&form, QPoint(0, 0));
        out << control->objectName() << ' ' << at.x() << ' ' << at.y() << ' ' << control->width()
            << ' ' << control->height() << '\n';
    }
    return 0;
}
