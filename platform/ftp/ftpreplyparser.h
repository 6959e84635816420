#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One complete reply of an FTP server: its three-digit code and its text lines (line ends removed).
struct FtpReply
{
    int code = 0;
    QList<QByteArray> lines;

    bool isPreliminary() const { return code >= 100 && code < 200; }
    bool isPositive() const { return code >= 200 && code < 300; }
    bool isIntermediate() const { return code >= 300 && code < 400; }
    bool isNegative() const { return code >= 400; }
    QString text() const;
};

// Splits the control connection's byte stream into replies by the RFC 959 rules: a reply is one
// line "ddd text", or "ddd-text" followed by any lines up to the line "ddd text" with the same
// code. Lines end with LF (a CR before it is dropped); data may arrive split anywhere. A line or a
// reply above the limits, a NUL byte or a malformed first line is an error, after which the parser
// stays failed and takes nothing more; replies completed before the error can still be taken.
class FtpReplyParser
{
public:
    static constexpr qsizetype MaxLineLength = 4096;
    static constexpr qsizetype MaxReplySize = 64 * 1024;

    // Returns false once the stream is found broken.
    bool feed(const char *data, qsizetype size);
    bool feed(const QByteArray &data) { return feed(data.constData(), data.size()); }

    bool hasReply() const { return !m_replies.isEmpty(); }
    FtpReply takeReply() { return m_replies.takeFirst(); }

    bool failed() const { return !m_error.isEmpty(); }
    QString errorString() const { return m_error; }

private:
    bool finishLine();
    bool fail(const QString &error);

    QByteArray m_line;
    FtpReply m_current;
    qsizetype m_currentSize = 0;
    QList<FtpReply> m_replies;
    QString m_error;
};
