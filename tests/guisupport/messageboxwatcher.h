#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

// Answers every message box that opens while it lives, as a user would, and records what it showed.
class MessageBoxWatcher : public QObject
{
    Q_OBJECT
public:
    struct Seen
    {
        QString text;
        QString title;
        int icon = 0;               // QMessageBox::Icon
        int buttonCount = 0;
        bool okButtonOnly = false;
        bool applicationModal = false;
    };

    explicit MessageBoxWatcher(QObject *parent = nullptr);

    const QList<Seen> &seen() const { return m_seen; }
    QStringList texts() const;
    void clear() { m_seen.clear(); }

private:
    void poll();

    QTimer m_timer;
    QList<Seen> m_seen;
};
