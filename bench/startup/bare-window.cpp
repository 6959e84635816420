// The yardstick of the start-up benchmark: a bare Qt window of the wizard's size, nothing in it.
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.setFixedSize(499, 352);
    window.show();
    return application.exec();
}
