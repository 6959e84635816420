#include "app/main.h"
#include "platform/widgets/germantexts.h"
#include "platform/widgets/startup.h"

#include <QApplication>

#include <memory>

int main(int argc, char *argv[])
{
    // Whatever is passed on the command line is ignored: Qt hears only the program's name.
    const auto Application = createApplication(argc > 0 && argv[0] ? argv[0] : "kalvora-update");
    installGermanToolkitTexts();
    const auto SDIAppForm = std::make_unique<TSDIAppForm>();
    SDIAppForm->show();
    Application->exec();
    return 0;
}
