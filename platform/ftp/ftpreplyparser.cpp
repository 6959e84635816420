/*
 * Collects bytes into a line, lines into the current reply, and finished replies into a queue for
 * the caller. A current code of 0 means that the next line opens a reply. Partial lines and
 * replies are kept between calls, so the stream may be cut at any byte.
 */
#include "ftpreplyparser.h"

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The code of a line that starts with three digits and then a blank, a hyphen or the line end; 0
// otherwise.
int lineCode(const QByteArray &line, char *separator)
{
    if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]))
        return 0;
    *separator = line.size() > 3 ? line[3] : ' ';
    // "2200" is no code line, while a bare "220" counts as if a blank followed.
    if (*separator != ' ' && *separator != '-')
        return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

} // namespace

QString FtpReply::text() const
{
    return QString::fromUtf8(lines.join('\n'));
}

bool FtpReplyParser::feed(const char *data, qsizetype size)
{
    if (failed())
        return false;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\0')
            return fail(QStringLiteral("NUL byte in a reply"));
        if (c == '\n') {
            if (!finishLine())
                return false;
            continue;
        }
        // The limit is on the text; a CR just past it may still be the line end.
        if (m_line.size() >= MaxLineLength && !(c == '\r' && m_line.size() == MaxLineLength))
            return fail(QStringLiteral("reply line longer than %1 bytes").arg(MaxLineLength));
        m_line.append(c);
    }
    return true;
}

bool FtpReplyParser::finishLine()
{
    if (m_line.endsWith('\r'))
        m_line.chop(1);
    // The line end counts as one byte, so even endless empty lines reach the limit.
    m_currentSize += m_line.size() + 1;
    if (m_currentSize > MaxReplySize)
        return fail(QStringLiteral("reply longer than %1 bytes").arg(MaxReplySize));

    char separator = ' ';
    const int code = lineCode(m_line, &separator);
    bool complete = false;
    if (m_current.code == 0) {
        // This also catches the 0 of a line without a code.
        if (code < 100 || code > 599)
            return fail(QStringLiteral("malformed reply line"));
        m_current.code = code;
        complete = separator == ' ';
    } else {
        // After "226-First", neither "230 text" nor "226-more" ends the reply; "226 Done" does.
        complete = code == m_current.code && separator == ' ';
    }
    m_current.lines.append(m_line);
    m_line.clear();
    if (complete) {
        m_replies.append(std::move(m_current));
        // Code 0 must be back before the next line, or it would be read as a continuation.
        m_current = FtpReply();
        m_currentSize = 0;
    }
    return true;
}

// The error text doubles as the failed flag and so must not be empty. Queued replies stay
// untouched.
bool FtpReplyParser::fail(const QString &error)
{
    m_error = error;
    m_line.clear();
    m_current = FtpReply();
    return false;
}
