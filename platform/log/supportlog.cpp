/*
 * Routes Qt's log messages: those of the "kalvora." categories go to the one SupportLogSink, the
 * others to the handler that was there before. In the sink, log() folds repeats, oneLine() escapes
 * the text and write() counts its bytes against the cap. log() and finish() take the mutex;
 * endRun() and write() rely on their caller holding it. Counts still pending come out only through
 * finish(), so it belongs after the last message.
 */
#include "supportlog.h"

#include <QMutexLocker>

#include <cstdio>
#include <memory>

Q_LOGGING_CATEGORY(lcCause, "kalvora.cause", QtWarningMsg)
Q_LOGGING_CATEGORY(lcOutcome, "kalvora.outcome", QtWarningMsg)

namespace {
constexpr QByteArrayView CausePrefix = "kalvora.cause";
constexpr QByteArrayView OutcomePrefix = "kalvora.outcome";

bool shownAsIs(char32_t c)
{
    // The control ranges below U+0020 and from U+007F to U+009F; the categories below catch the
    // invisible characters further up, such as U+202E.
    if (c < 0x20 || (c >= 0x7f && c < 0xa0))
        return false;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format: // bidirectional overrides among them
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return true;
    }
}

void appendEscaped(QString &out, char32_t c)
{
    if (c <= 0xff)
        out += u"\\x"_qs + QString::number(uint(c), 16).toUpper().rightJustified(2, u'0');
    else
        out += u"\\u"_qs + QString::number(uint(c), 16).toUpper().rightJustified(4, u'0');
}

// The message as one line: what is not shown as is, escaped.
QString oneLine(const QString &message)
{
    // Plain ASCII, the usual case, is returned unchanged. Otherwise decoding starts at the first
    // other character, which cannot split a surrogate pair, as all before it is ASCII.
    qsizetype i = 0;
    while (i < message.size() && message.at(i).unicode() >= 0x20 && message.at(i).unicode() < 0x7f)
        ++i;
    if (i == message.size())
        return message;
    QString out = message.left(i);
    for (const char32_t c : message.mid(i).toUcs4()) {
        if (shownAsIs(c))
            out += QString::fromUcs4(&c, 1);
        else
            appendEscaped(out, c);
    }
    return out;
}

std::unique_ptr<SupportLogSink> theSink;
QtMessageHandler previousHandler = nullptr;

void supportLogHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArrayView category(context.category ? context.category : "");
    if (theSink && category.startsWith("kalvora.")) {
        theSink->log(category, message);
        return;
    }
    if (previousHandler)
        previousHandler(type, context, message);
}
} // namespace

QString quotedDeviceText(QByteArrayView text)
{
    QString out = u"\""_qs;
    for (const char32_t c : QString::fromUtf8(text).toUcs4()) {
        // Escaped here and not in oneLine(), which leaves printable ASCII alone, so quoted text
        // that is logged later is not escaped twice.
        if (c == u'"' || c == u'\\')
            out += u'\\';
        if (shownAsIs(c))
            out += QString::fromUcs4(&c, 1);
        else
            appendEscaped(out, c);
    }
    return out + u'"';
}

SupportLogSink::SupportLogSink(Writer writer, qint64 cap) : m_writer(std::move(writer)), m_cap(cap)
{
}

void SupportLogSink::log(QByteArrayView category, const QString &message)
{
    const QMutexLocker lock(&m_mutex);
    // An empty last category means that no run is open, as at the start and after finish().
    if (!m_lastCategory.isEmpty() && category == m_lastCategory && message == m_lastMessage) {
        ++m_alike;
        return;
    }
    endRun();
    m_lastCategory = category.toByteArray();
    m_lastMessage = message;
    m_alike = 0;
    write(m_lastCategory + ": " + oneLine(message).toUtf8() + '\n',
          category == CausePrefix || category == OutcomePrefix);
}

void SupportLogSink::endRun()
{
    // Five equal messages give the line itself and then "… 4 more alike". The count is not passed
    // as a cause, so past the cap it is left out even for a cause line.
    if (m_alike > 0)
        write(m_lastCategory + ": … " + QByteArray::number(m_alike) + " more alike\n", false);
    m_alike = 0;
}

void SupportLogSink::finish()
{
    const QMutexLocker lock(&m_mutex);
    // Comes before the test of m_leftOut, because the line it writes may itself be left out and
    // add to that count.
    endRun();
    m_lastCategory.clear();
    m_lastMessage.clear();
    if (m_leftOut > 0) {
        write("kalvora.log: " + QByteArray::number(m_leftOut) + " lines past the cap left out\n",
              true);
        m_leftOut = 0;
    }
}

void SupportLogSink::write(const QByteArray &line, bool cause)
{
    // With a cap of 2097152 and 2097100 bytes written, a line of 80 would pass it: the note goes
    // out first, and the line follows only if it is a cause or outcome. The state stays, so a
    // shorter line later does not slip in. The note's own bytes use up part of CauseRoom.
    if (!m_capped && m_written + line.size() > m_cap) {
        m_capped = true;
        const QByteArray note = "kalvora.log: the log has reached its cap of "
                + QByteArray::number(m_cap / 1024)
                + " KiB; from here on only the outcome is written (a failure's cause, or the "
                  "success)\n";
        m_writer(note);
        m_written += note.size();
    }
    if (m_capped && (!cause || m_written + line.size() > m_cap + CauseRoom)) {
        ++m_leftOut;
        return;
    }
    m_writer(line);
    m_written += line.size();
}

void installSupportLog(SupportLogSink::Writer writer)
{
    if (!writer) {
        writer = [](const QByteArray &line) {
            std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            std::fflush(stderr);
        };
    }
    theSink = std::make_unique<SupportLogSink>(std::move(writer));
    const QtMessageHandler previous = qInstallMessageHandler(supportLogHandler);
    // On a second install Qt returns our own handler; keeping that as the previous one would make
    // it call itself without end.
    if (previous != supportLogHandler)
        previousHandler = previous;
}

void finishSupportLog()
{
    if (theSink)
        theSink->finish();
}
