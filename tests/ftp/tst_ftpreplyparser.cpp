/*
 * Feeds byte sequences to FtpReplyParser and compares what comes out with a table of expected
 * replies. parse() turns the replies, and a failure if there is one, into a list of strings, so
 * that one comparison covers codes, lines and order. Each row is run with several chunk sizes,
 * because the result must not depend on how the network splits the bytes.
 */
#include "platform/ftp/ftpreplyparser.h"

#include <QTest>

namespace {

// Replies as "code:line|line", and "error" when the parser failed.
QStringList parse(const QByteArray &input, qsizetype chunk)
{
    FtpReplyParser parser;
    QStringList out;
    for (qsizetype at = 0; at < input.size(); at += chunk) {
        parser.feed(input.mid(at, chunk));
        // One chunk may complete several replies. They are taken before failed() is tested, so
        // those finished ahead of the bad byte still count.
        while (parser.hasReply()) {
            const FtpReply reply = parser.takeReply();
            QStringList lines;
            for (const QByteArray &line : reply.lines)
                lines << QString::fromLatin1(line);
            out << QString::number(reply.code) + QLatin1Char(':') + lines.join(QLatin1Char('|'));
        }
        if (parser.failed())
            break;
    }
    if (parser.failed())
        out << QStringLiteral("error");
    return out;
}

QStringList L(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromLatin1(item);
    return list;
}

} // namespace

class TestFtpReplyParser : public QObject
{
    Q_OBJECT
private slots:
    void replies_data();
    void replies();
};

void TestFtpReplyParser::replies_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("expected");

    // Four bytes of "220 " plus the filling make exactly MaxLineLength, not counting the line end.
    const QByteArray maxLine = "220 " + QByteArray(FtpReplyParser::MaxLineLength - 4, 'a');
    QByteArray bigReply = "220-start\r\n";
    // The limit here is on the sum of the lines: the loop stops at least 1000 bytes past
    // MaxReplySize.
    while (bigReply.size() < FtpReplyParser::MaxReplySize + 1000)
        bigReply += QByteArray(99, 'b') + "\r\n";
    bigReply += "220 end\r\n";

    QTest::newRow("one line") << QByteArray("220 Ready\r\n") << L({ "220:220 Ready" });
    QTest::newRow("bare LF") << QByteArray("200 ok\n") << L({ "200:200 ok" });
    QTest::newRow("code alone") << QByteArray("220\r\n") << L({ "220:220" });
    QTest::newRow("two replies in one read")
            << QByteArray("331 pw\r\n230 in\r\n") << L({ "331:331 pw", "230:230 in" });
    // Only the opening code followed by a blank, or alone, ends the reply. An indented 220, "220-"
    // and another code are all text within it.
    QTest::newRow("multi-line") << QByteArray(
            "220-Welcome\r\n 220 indented\r\n220-still\r\n230 other code\r\n220 Ready\r\n")
                                << L({ "220:220-Welcome| 220 indented|220-still|230 other code|220 "
                                       "Ready" });
    QTest::newRow("multi-line ends on code alone") << QByteArray("211-Features\r\n PASV\r\n211\r\n")
                                                   << L({ "211:211-Features| PASV|211" });
    // An unfinished reply is neither a result nor an error, hence the empty list.
    QTest::newRow("incomplete line held back") << QByteArray("220 Rea") << L({});
    QTest::newRow("incomplete multi-line held back") << QByteArray("220-a\r\n220-b\r\n") << L({});
    QTest::newRow("120 then 220") << QByteArray("120 wait\r\n220 ok\r\n")
                                  << L({ "120:120 wait", "220:220 ok" });
    QTest::newRow("CR inside a line kept") << QByteArray("200 a\rb\r\n") << L({ "200:200 a\rb" });
    QTest::newRow("longest line") << maxLine + "\r\n"
                                  << QStringList{ QStringLiteral("220:")
                                                  + QString::fromLatin1(maxLine) };
    QTest::newRow("line one byte too long") << maxLine + "a\r\n" << L({ "error" });
    // The CR sits just where a line end would be allowed, so the parser can reject the line only
    // on seeing that no LF follows.
    QTest::newRow("CR past the limit not ending the line") << maxLine + "\rx\r\n" << L({ "error" });
    QTest::newRow("100 KiB line") << "220 " + QByteArray(100 * 1024, 'x') + "\r\n"
                                  << L({ "error" });
    QTest::newRow("reply too long") << bigReply << L({ "error" });
    // The explicit length is needed, as QByteArray would otherwise stop at the NUL.
    QTest::newRow("NUL") << QByteArray("200 a\0b\r\n", 9) << L({ "error" });
    QTest::newRow("reply before the NUL kept")
            << QByteArray("200 a\r\n\0", 8) << L({ "200:200 a", "error" });
    QTest::newRow("two digits") << QByteArray("22 x\r\n") << L({ "error" });
    QTest::newRow("letters") << QByteArray("abc x\r\n") << L({ "error" });
    QTest::newRow("no blank after the code") << QByteArray("220x\r\n") << L({ "error" });
    QTest::newRow("code below 100") << QByteArray("099 x\r\n") << L({ "error" });
    QTest::newRow("code above 599") << QByteArray("600 x\r\n") << L({ "error" });
    QTest::newRow("empty line") << QByteArray("\r\n") << L({ "error" });
    QTest::newRow("nothing taken after an error")
            << QByteArray("bad\r\n220 ok\r\n") << L({ "error" });
}

void TestFtpReplyParser::replies()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, expected);

    // Chunks of one byte separate CR from LF and split the code; 2 and 7 move the cuts to other
    // places.
    for (qsizetype chunk : { input.size(), qsizetype(1), qsizetype(2), qsizetype(7) })
        QCOMPARE(parse(input, qMax<qsizetype>(chunk, 1)), expected);
}

QTEST_GUILESS_MAIN(TestFtpReplyParser)
#include "tst_ftpreplyparser.moc"
