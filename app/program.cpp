#include "app/main.h"

#include <QApplication>

#include <memory>

int main(int argc, char *argv[])
{
    QApplication Application(argc, argv);
    const auto SDIAppForm = std::make_unique<TSDIAppForm>();
    SDIAppForm->show();
    Application.exec();
    return 0;
}
