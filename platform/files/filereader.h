#pragma once

#include "regularfile.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QThread;

// Reads one regular file on a thread of its own, so that a slow or hung file system (a network
// share whose server went away) never holds up the thread that asks: requests return at once and
// every answer arrives as a signal on the asking thread, one per request, in order.
//
// The file is read once from its start to the size it had when it was opened, never past it, and
// then, on verify(), read whole once more: verified() says that the second read found exactly the
// bytes of the first, so what was read is the content of one version of the file. A change between
// blocks that the file's stamp (regularfile.h) shows ends the reading early.
//
// Destroying the reader never waits for its thread: a read that hangs is abandoned (on Windows it is
// cancelled) and the thread ends when the read returns, or with the process.
class FileReader : public QObject
{
    Q_OBJECT
public:
    // headSize: the bytes that open() reads and hands over first; sha256: whether verified() tells
    // the SHA-256 of the bytes read.
    FileReader(const QString &path, FileSharing sharing, qint64 headSize, bool sha256,
               QObject *parent = nullptr);
    ~FileReader() override;

    // -> opened(size, head): the size the file has now, and its first headSize bytes (fewer where
    // the file is shorter); or failed().
    void open();
    // -> block(bytes, last): the up to maxBytes bytes that follow those read so far; last when they
    // reach the size; or failed().
    void readNext(qint64 maxBytes);
    // After the last block: -> verified(their SHA-256, or empty) or failed(). Each block of the
    // second read is told by progressed(). (On Linux, what a network file system keeps of the
    // file is dropped first, so that the second read reaches its server.)
    void verify();
    // Whether an answer is awaited.
    bool busy() const { return m_outstanding > 0; }

signals:
    void opened(qint64 size, const QByteArray &head);
    void block(const QByteArray &bytes, bool last);
    void progressed();
    void verified(const QByteArray &sha256);
    void failed(const QString &why);

private:
    class Worker;
    struct Shared;
    void answered();

    std::shared_ptr<Shared> m_shared;
    QThread *m_thread;
    Worker *m_worker;
    int m_outstanding = 0;
};
