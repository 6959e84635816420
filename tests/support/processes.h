#pragma once

#include <QList>

namespace testsupport {

// Processes of a process group that are still alive (zombies waiting for a parent that never reaps them
// do not count).
QList<qint64> livingProcessesInGroup(qint64 group);

// Living direct children of a process.
QList<qint64> livingChildrenOf(qint64 parent);

} // namespace testsupport
