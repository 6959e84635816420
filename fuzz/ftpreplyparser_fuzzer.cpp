// libFuzzer target for the FTP reply parser. The first byte picks the size of the pieces the rest
// is fed in; the replies and the verdict must not depend on how the stream was split.
#include "ftpreplyparser.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Outcome
{
    QList<FtpReply> replies;
    bool failed = false;
};

// Takes out every finished reply after each piece, so replies completed before a failure are still
// compared. Feeding stops once the parser has failed.
Outcome parse(const char *data, qsizetype size, qsizetype piece)
{
    FtpReplyParser parser;
    Outcome outcome;
    for (qsizetype at = 0; at < size && !parser.failed(); at += piece) {
        parser.feed(data + at, qMin(piece, size - at));
        while (parser.hasReply())
            outcome.replies.append(parser.takeReply());
    }
    outcome.failed = parser.failed();
    return outcome;
}

void check(bool condition)
{
    // Unlike assert, this also stops builds with NDEBUG, and libFuzzer records the abort as a
    // crash.
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // Gives 1 to 16, never 0, which would keep the loop in parse() from advancing: a first byte of
    // 37 gives 5 + 1 = 6.
    const qsizetype piece = data[0] % 16 + 1;
    const char *stream = reinterpret_cast<const char *>(data + 1);
    const qsizetype length = qsizetype(size - 1);

    // The reference run feeds everything in one piece. For an empty stream the piece is 1, though
    // the loop then does not run.
    const Outcome whole = parse(stream, length, length > 0 ? length : 1);
    const Outcome split = parse(stream, length, piece);
    check(whole.failed == split.failed);
    check(whole.replies.size() == split.replies.size());
    for (qsizetype i = 0; i < whole.replies.size(); ++i) {
        const FtpReply &reply = whole.replies[i];
        check(reply.code == split.replies[i].code && reply.lines == split.replies[i].lines);
        check(reply.code >= 100 && reply.code <= 599 && !reply.lines.isEmpty());
        // The first and last lines must both carry the code, as in "220-Hello" followed by "220
        // Ready".
        check(reply.lines.first().left(3).toInt() == reply.code);
        check(reply.lines.last().left(3).toInt() == reply.code);
        qsizetype total = 0;
        for (const QByteArray &line : reply.lines) {
            check(line.size() <= FtpReplyParser::MaxLineLength && !line.contains('\0')
                  && !line.contains('\n'));
            // One byte more per line stands for its line end: lines of 9 and 9 bytes count as 20.
            total += line.size() + 1;
        }
        check(total <= FtpReplyParser::MaxReplySize);
    }
    return 0;
}
