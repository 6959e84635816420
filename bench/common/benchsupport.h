#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// What the upload benchmarks share: the file they send, how curl sends it, how a child is timed.
namespace bench {

struct Run
{
    double seconds = 0;
    long peakKiB = 0; // peak resident memory of the child
    int exitCode = -1;
};

// Runs a command to its end with its standard output sent to `outputPath`, and measures it.
Run measure(const QStringList &command, const QString &outputPath);

// A file of `size` bytes of fixed pseudo-random content that begins with the firmware magic.
bool writeFirmwareFile(const QString &path, qint64 size);

// curl uploading `file` to the FTP server on 127.0.0.1:`port` in active mode (PORT), as `remote`.
QStringList curlActiveUpload(const QString &file, quint16 port, const QString &remote);

double median(QList<double> values);

} // namespace bench
