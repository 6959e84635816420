#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>

#include <functional>

// The failure's cause, one line per failure: QT_LOGGING_RULES="kalvora.cause.debug=true". Written
// even where the log has reached its cap.
Q_DECLARE_LOGGING_CATEGORY(lcCause)
// The line of a transfer that succeeded, written even where the log has reached its cap, as the
// cause of a failure is.
Q_DECLARE_LOGGING_CATEGORY(lcOutcome)

// Text that came from the device as the log shows it: in double quotes, with backslash and quote
// escaped and every control character as \xHH (\uHHHH above U+00FF), so that it can neither end the
// log's line nor act on the terminal that shows the log.
QString quotedDeviceText(QByteArrayView text);

// Where the support log's messages go: every message one line, its control characters escaped; a
// run of equal messages written once and then counted ("… N more alike"); and at most a cap of
// bytes, which support can still mail, past which only the failure's cause or the success is
// written.
class SupportLogSink
{
public:
    using Writer = std::function<void(const QByteArray &)>;
    static constexpr qint64 DefaultCap = 2 * 1024 * 1024;
    // Room past the cap for the cause lines and the final count.
    static constexpr qint64 CauseRoom = 64 * 1024;

    explicit SupportLogSink(Writer writer, qint64 cap = DefaultCap);

    void log(QByteArrayView category, const QString &message);
    // Writes what a run of equal messages and the cap left unsaid.
    void finish();
    qint64 written() const { return m_written; }

private:
    void endRun();
    void write(const QByteArray &line, bool cause);

    Writer m_writer;
    const qint64 m_cap;
    qint64 m_written = 0;
    bool m_capped = false;
    qint64 m_leftOut = 0;
    QByteArray m_lastCategory;
    QString m_lastMessage;
    qint64 m_alike = 0;
    QMutex m_mutex;
};

// Sends the messages of the program's own categories ("kalvora.*") through a SupportLogSink to
// standard error (or to `writer`); any other message goes where it went before.
void installSupportLog(SupportLogSink::Writer writer = {});
// Writes what the sink still holds; at the program's end.
void finishSupportLog();
