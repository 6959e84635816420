#include "app/main.h"
#include "platform/log/supportlog.h"
#include "platform/widgets/germantexts.h"
#include "platform/widgets/startup.h"

#include <QApplication>

#include <memory>

#ifdef Q_OS_WIN
#  include "app/runningmutex.h"
#endif

int main(int argc, char *argv[])
{
#ifdef Q_OS_WIN
    // Held until the process ends: the installer and the uninstaller look for it and leave the
    // program's files alone while it runs.
    holdRunningMutex();
#endif
    installSupportLog();
    // Whatever is passed on the command line is ignored: Qt hears only the program's name.
    const auto Application = createApplication(argc > 0 && argv[0] ? argv[0] : "kalvora-update");
    installGermanToolkitTexts();
    const auto SDIAppForm = std::make_unique<TSDIAppForm>();
    SDIAppForm->show();
    Application->exec();
    finishSupportLog();
    return 0;
}
