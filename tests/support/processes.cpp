/*
 * Reads the process table from /proc and picks the living processes of a group or the living
 * children of a parent. Both queries take a fresh snapshot through allProcesses(), so a result can
 * be out of date as soon as it is returned.
 */
#include "processes.h"

#include <QDir>
#include <QFile>

namespace testsupport {

namespace {

struct ProcessStat
{
    qint64 pid = 0;
    char state = 0;
    qint64 parent = 0;
    qint64 group = 0;
};

QList<ProcessStat> allProcesses()
{
    QList<ProcessStat> result;
    const QStringList entries =
            QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process may end between the listing and this open; it is then left out.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses, so split after the last ')'.
        const QByteArray line = file.readAll();
        const qsizetype commEnd = line.lastIndexOf(')');
        if (commEnd < 0)
            continue;
        // The 2 skips the parenthesis and the blank after it: "42 (a b) S 1 42" leaves "S 1 42",
        // so state, parent and group are fields 0, 1 and 2.
        const QList<QByteArray> fields = line.mid(commEnd + 2).split(' ');
        if (fields.size() < 3 || fields.at(0).isEmpty())
            continue;
        result.append(
                { pid, fields.at(0).at(0), fields.at(1).toLongLong(), fields.at(2).toLongLong() });
    }
    return result;
}

} // namespace

QList<qint64> livingProcessesInGroup(qint64 group)
{
    QList<qint64> result;
    for (const ProcessStat &process : allProcesses()) {
        // Z is a zombie and X a dead process; both can still be listed.
        if (process.group == group && process.state != 'Z' && process.state != 'X')
            result.append(process.pid);
    }
    return result;
}

QList<qint64> livingChildrenOf(qint64 parent)
{
    QList<qint64> result;
    for (const ProcessStat &process : allProcesses()) {
        if (process.parent == parent && process.state != 'Z' && process.state != 'X')
            result.append(process.pid);
    }
    return result;
}

} // namespace testsupport
