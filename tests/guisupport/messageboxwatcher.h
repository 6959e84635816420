#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QTimer>

class QWidget;
class QWindow;

// Answers every message box that opens while it lives, as a user would, and records what it showed.
class MessageBoxWatcher : public QObject
{
    Q_OBJECT
public:
    struct Seen
    {
        QString text;
        QString title;
        int icon = 0; // QMessageBox::Icon
        int buttonCount = 0;
        bool okButtonOnly = false;
        bool applicationModal = false;
        const QWidget *parent = nullptr; // for comparison only: the box is gone
        const QWindow *transientParent = nullptr; // the window the desktop keeps it with
        QRect geometry; // on the screen
    };

    explicit MessageBoxWatcher(QObject *parent = nullptr);

    const QList<Seen> &seen() const { return m_seen; }
    QStringList texts() const;
    void clear() { m_seen.clear(); }

signals:
    // A box has been recorded and is about to be answered.
    void seenBox();

private:
    void poll();

    QTimer m_timer;
    QList<Seen> m_seen;
};
