#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

// The share stand-in (tests/support/standin-share, a FUSE file system) mounted on a folder of this
// test's own, serving one file, image.fw, from a server's copy in that folder. Needs root (or
// fusermount), /dev/fuse and python3-fusepy; start() says why not where they are missing.
class StandInShare
{
public:
    // options: those of the script (--read-delay 0.5, --hang-from N, ...); --release and
    // --switch-to are filled in by the share.
    StandInShare(const QByteArray &serverCopy, const QStringList &options,
                 const QByteArray &switchTo = QByteArray());
    // Lets hung reads go on, then unmounts.
    ~StandInShare();

    StandInShare(const StandInShare &) = delete;
    StandInShare &operator=(const StandInShare &) = delete;

    bool start(QString *why);
    QString filePath() const;
    // Hung reads go on.
    void release();
    bool released() const;

private:
    QTemporaryDir m_dir;
    QStringList m_options;
    QProcess m_process;
    bool m_mounted = false;
};

} // namespace testsupport
