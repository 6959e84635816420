#include "filereader.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHashFunctions>
#include <QMutex>
#include <QThread>

#include <optional>

#ifdef Q_OS_WIN
#  include <io.h>
#  include <qt_windows.h>
#endif
#ifdef Q_OS_LINUX
#  include <fcntl.h>
#  include <linux/magic.h>
#  include <sys/vfs.h>
#endif

namespace {
// The blocks of the second read, which nobody waits for bit by bit.
constexpr qint64 VerifyBlockSize = 256 * 1024;

// What tells two reads of a file apart: Qt's hash of the bytes, chained over pieces of a fixed
// size, so that it does not depend on how the reads were cut. Fast enough to run beside the upload
// of a large file; it guards against a file that changed, not against one made to collide.
class ContentSum
{
public:
    void add(QByteArrayView bytes)
    {
        while (!bytes.isEmpty()) {
            const qsizetype n = qMin(bytes.size(), Piece - m_piece.size());
            m_piece.append(bytes.first(n));
            bytes = bytes.sliced(n);
            if (m_piece.size() == Piece)
                flush();
        }
    }
    size_t result()
    {
        flush();
        return qHashBits(&m_length, sizeof m_length, m_sum);
    }

private:
    static constexpr qsizetype Piece = 64 * 1024;
    void flush()
    {
        m_sum = qHashBits(m_piece.constData(), size_t(m_piece.size()), m_sum);
        m_length += m_piece.size();
        m_piece.clear();
    }
    QByteArray m_piece;
    size_t m_sum = 0x9e3779b9u;
    qint64 m_length = 0;
};

#ifdef Q_OS_LINUX
// Where the system's own pages are the file's content, there is nothing stale to drop before the
// second read, and dropping them would only make it read the disk again.
bool pagesAreTheContent(int fd)
{
    struct statfs info
    {
    };
    if (::fstatfs(fd, &info) != 0)
        return false;
    switch (info.f_type) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}
#endif
} // namespace

// What the two threads share: the worker's native handle, so that a read hanging in it can be
// cancelled, and whether the reader has gone. The worker closes the handle under the lock, so the
// cancel never meets a handle that has been closed (and perhaps reused).
struct FileReader::Shared
{
    QMutex mutex;
    bool abandoned = false;
    qintptr nativeHandle = -1;

    bool isAbandoned()
    {
        const QMutexLocker locker(&mutex);
        return abandoned;
    }
};

class FileReader::Worker : public QObject
{
    Q_OBJECT
public:
    Worker(std::shared_ptr<Shared> shared, const QString &path, FileSharing sharing,
           qint64 headSize, bool sha256)
        : m_shared(std::move(shared)), m_path(path), m_sharing(sharing), m_headSize(headSize)
    {
        if (sha256)
            m_sha256.emplace(QCryptographicHash::Sha256);
    }
    ~Worker() override { close(); }

    void open();
    void readNext(qint64 maxBytes);
    void verify();

signals:
    void opened(qint64 size, const QByteArray &head);
    void block(const QByteArray &bytes, bool last);
    void progressed();
    void verified(const QByteArray &sha256);
    void failed(const QString &why);

private:
    bool readFully(char *data, qint64 wanted, qint64 *got);
    bool changed(QString *why) const;
    void fail(const QString &why);
    void close();

    std::shared_ptr<Shared> m_shared;
    const QString m_path;
    const FileSharing m_sharing;
    const qint64 m_headSize;
    std::unique_ptr<QFile> m_file;
    QByteArray m_stamp; // what the content was known by at the open
    qint64 m_size = 0;
    qint64 m_offset = 0;
    ContentSum m_sum; // of the first read
    std::optional<QCryptographicHash> m_sha256;
    void add(QByteArrayView bytes)
    {
        m_sum.add(bytes);
        if (m_sha256)
            m_sha256->addData(bytes);
    }
};

void FileReader::Worker::fail(const QString &why)
{
    close();
    emit failed(why);
}

void FileReader::Worker::close()
{
    if (!m_file)
        return;
    const QMutexLocker locker(&m_shared->mutex);
    m_shared->nativeHandle = -1;
    m_file.reset();
}

// Reads until wanted bytes or the end; false on an error, which is then reported.
bool FileReader::Worker::readFully(char *data, qint64 wanted, qint64 *got)
{
    *got = 0;
    while (*got < wanted && !m_shared->isAbandoned()) {
        const qint64 n = m_file->read(data + *got, wanted - *got);
        if (n < 0) {
            fail(QStringLiteral("cannot read the file: ") + m_file->errorString());
            return false;
        }
        if (n == 0)
            break;
        *got += n;
    }
    return !m_shared->isAbandoned();
}

bool FileReader::Worker::changed(QString *why) const
{
    if (m_stamp.isEmpty() || fileContentStamp(*m_file) == m_stamp)
        return false;
    *why = QStringLiteral("the file was changed while it was sent");
    return true;
}

void FileReader::Worker::open()
{
    QString why;
    std::unique_ptr<QFile> file = openRegularFile(m_path, &why, m_sharing);
    if (!file) {
        emit failed(QStringLiteral("cannot open %1: %2").arg(m_path, why));
        return;
    }
    {
        const QMutexLocker locker(&m_shared->mutex);
#ifdef Q_OS_WIN
        m_shared->nativeHandle = qintptr(::_get_osfhandle(file->handle()));
#else
        m_shared->nativeHandle = file->handle();
#endif
        m_file = std::move(file);
    }
    m_stamp = fileContentStamp(*m_file);
    m_size = m_file->size();
    QByteArray head(qMin(m_headSize, m_size), Qt::Uninitialized);
    qint64 got = 0;
    if (!readFully(head.data(), head.size(), &got))
        return;
    head.truncate(got);
    add(head);
    m_offset = got;
    emit opened(m_size, head);
}

void FileReader::Worker::readNext(qint64 maxBytes)
{
    if (!m_file)
        return;
    QByteArray bytes(qMin(maxBytes, m_size - m_offset), Qt::Uninitialized);
    qint64 got = 0;
    if (!readFully(bytes.data(), bytes.size(), &got))
        return;
    QString why;
    if (got < bytes.size()) {
        fail(QStringLiteral("the file became shorter while it was sent"));
        return;
    }
    if (changed(&why)) {
        fail(why);
        return;
    }
    add(bytes);
    m_offset += got;
    emit block(bytes, m_offset == m_size);
}

// The second read must reach the file itself: what a network file system keeps of the first one
// is dropped (on Linux; elsewhere the system's own coherence is relied upon), so a server's copy
// overwritten under unchanged attributes shows as a difference.
void FileReader::Worker::verify()
{
    if (!m_file)
        return;
    QString why;
    if (changed(&why)) {
        fail(why);
        return;
    }
    const qint64 size = m_file->size();
    if (size != m_size) {
        fail(size > m_size ? QStringLiteral("the file became longer while it was sent")
                           : QStringLiteral("the file became shorter while it was sent"));
        return;
    }
#ifdef Q_OS_LINUX
    if (!pagesAreTheContent(m_file->handle()))
        ::posix_fadvise(m_file->handle(), 0, 0, POSIX_FADV_DONTNEED);
#endif
    if (!m_file->seek(0)) {
        fail(QStringLiteral("cannot read the file: ") + m_file->errorString());
        return;
    }
    ContentSum again;
    QByteArray buffer(VerifyBlockSize, Qt::Uninitialized);
    for (qint64 left = m_size; left > 0;) {
        qint64 got = 0;
        if (!readFully(buffer.data(), qMin(left, VerifyBlockSize), &got))
            return;
        if (got == 0) {
            fail(QStringLiteral("the file became shorter while it was sent"));
            return;
        }
        again.add(QByteArrayView(buffer.constData(), got));
        left -= got;
        emit progressed();
    }
    char extra;
    qint64 got = 0;
    if (!readFully(&extra, 1, &got))
        return;
    if (got != 0) {
        fail(QStringLiteral("the file became longer while it was sent"));
        return;
    }
    if (again.result() != m_sum.result()) {
        fail(QStringLiteral("the file was changed while it was sent"));
        return;
    }
    close();
    emit verified(m_sha256 ? m_sha256->result() : QByteArray());
}

FileReader::FileReader(const QString &path, FileSharing sharing, qint64 headSize, bool sha256,
                       QObject *parent)
    : QObject(parent),
      m_shared(std::make_shared<Shared>()),
      m_thread(new QThread),
      m_worker(new Worker(m_shared, path, sharing, headSize, sha256))
{
    m_worker->moveToThread(m_thread);
    // Both go once the thread has ended, whenever that is; nothing here waits for it.
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    connect(m_worker, &Worker::opened, this, [this](qint64 size, const QByteArray &head) {
        answered();
        emit opened(size, head);
    });
    connect(m_worker, &Worker::block, this, [this](const QByteArray &bytes, bool last) {
        answered();
        emit block(bytes, last);
    });
    connect(m_worker, &Worker::progressed, this, &FileReader::progressed);
    connect(m_worker, &Worker::verified, this, [this](const QByteArray &sum) {
        answered();
        emit verified(sum);
    });
    connect(m_worker, &Worker::failed, this, [this](const QString &why) {
        m_outstanding = 0;
        emit failed(why);
    });
    m_thread->setObjectName(QStringLiteral("file reader"));
    m_thread->start();
}

FileReader::~FileReader()
{
    disconnect(m_worker, nullptr, this, nullptr);
    {
        const QMutexLocker locker(&m_shared->mutex);
        m_shared->abandoned = true;
#ifdef Q_OS_WIN
        // A synchronous read on a share whose server has gone can hang for minutes.
        if (m_shared->nativeHandle != -1)
            ::CancelIoEx(HANDLE(m_shared->nativeHandle), nullptr);
#endif
    }
    m_thread->quit();
}

void FileReader::answered()
{
    if (m_outstanding > 0)
        --m_outstanding;
}

void FileReader::open()
{
    ++m_outstanding;
    QMetaObject::invokeMethod(m_worker, &Worker::open, Qt::QueuedConnection);
}

void FileReader::readNext(qint64 maxBytes)
{
    ++m_outstanding;
    QMetaObject::invokeMethod(
            m_worker, [worker = m_worker, maxBytes] { worker->readNext(maxBytes); },
            Qt::QueuedConnection);
}

void FileReader::verify()
{
    ++m_outstanding;
    QMetaObject::invokeMethod(m_worker, &Worker::verify, Qt::QueuedConnection);
}

#include "filereader.moc"
