/*
 * Looks every 20 ms for a visible, active modal message box, records its text, look and ownership,
 * and closes it, so that code waiting in the box can go on. The record is complete and seenBox
 * emitted before the box is answered.
 */
#include "messageboxwatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QWindow>

MessageBoxWatcher::MessageBoxWatcher(QObject *parent) : QObject(parent)
{
    m_timer.setInterval(20);
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxWatcher::poll);
    m_timer.start();
}

QStringList MessageBoxWatcher::texts() const
{
    QStringList result;
    for (const Seen &s : m_seen)
        result << s.text;
    return result;
}

void MessageBoxWatcher::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->property("watcherAnswered").toBool())
        return;
    // Marked before seenBox is emitted, so a poll that runs again while the box is still visible
    // neither records nor answers it twice.
    box->setProperty("watcherAnswered", true);
    Seen s;
    s.text = box->text();
    s.title = box->windowTitle();
    s.icon = box->icon();
    const auto buttons = box->buttons();
    s.buttonCount = int(buttons.size());
    s.okButtonOnly =
            buttons.size() == 1 && box->standardButton(buttons.constFirst()) == QMessageBox::Ok;
    s.applicationModal = box->windowModality() == Qt::ApplicationModal;
    s.parent = box->parentWidget();
    s.transientParent = box->windowHandle() ? box->windowHandle()->transientParent() : nullptr;
    s.geometry = box->geometry();
    m_seen << s;
    emit seenBox();
    if (QAbstractButton *ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
}
