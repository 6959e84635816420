/*
 * Blocks in a nested event loop until dismissed; markup in the text stays literal.
 */
#include "messagebox.h"

#include <QMessageBox>

void showMessageBox(QWidget *window, const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, window);
    box.setWindowModality(Qt::ApplicationModal);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
