// Feeds the simulator's unlock parser what a client may send on a new
// connection, in pieces, as the brick session does: after each piece the
// buffer is judged; an accepted request unlocks (the rest is commands), a
// rejected one clears the buffer for the next try. Checks the verdicts: a
// verdict never claims more bytes than there are, a request left waiting
// never holds more than the size limit, a rejection says why, a settled
// judgement always decides, and the strict parser accepts only the exact
// request.
//
// Input: one byte of flags (bit 0: strict), then records of [n][n bytes],
// each record one piece; a piece whose length byte has its high bit set is
// judged as settled (the quiet time passed) after it is appended.

#include "unlockparser.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkVerdict(const UnlockParser &parser, const QByteArray &buffer, bool settled,
                  const UnlockParser::Verdict &v)
{
    using Verdict = UnlockParser::Verdict;
    check(v.consumed >= 0 && v.consumed <= buffer.size());
    switch (v.kind) {
    case Verdict::NeedMore:
        check(!settled);
        check(buffer.size() <= UnlockParser::MaxRequestSize);
        check(v.consumed == 0);
        break;
    case Verdict::Settle:
        check(!settled);
        check(v.consumed > 0);
        break;
    case Verdict::Accept:
        check(v.consumed > 0);
        if (parser.isStrict())
            check(buffer.startsWith(parser.exactRequest())
                  && v.consumed == parser.exactRequest().size());
        else
            check(buffer.startsWith("GET /target"));
        break;
    case Verdict::Reject:
        check(!v.reason.isEmpty());
        check(v.consumed == buffer.size());
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const UnlockParser parser(QStringLiteral("0016535D7E2D"), data[0] & 1);
    QByteArray buffer;
    size_t at = 1;
    while (at < size) {
        const bool settle = data[at] & 0x80;
        const size_t length = data[at] & 0x7F;
        ++at;
        const size_t take = length < size - at ? length : size - at;
        buffer.append(reinterpret_cast<const char *>(data + at), int(take));
        at += take;

        UnlockParser::Verdict v = parser.judge(buffer, false);
        checkVerdict(parser, buffer, false, v);
        if (settle
            && (v.kind == UnlockParser::Verdict::NeedMore
                || v.kind == UnlockParser::Verdict::Settle)) {
            v = parser.judge(buffer, true);
            checkVerdict(parser, buffer, true, v);
            check(v.kind == UnlockParser::Verdict::Accept
                  || v.kind == UnlockParser::Verdict::Reject);
        }
        if (v.kind == UnlockParser::Verdict::Accept)
            return 0; // unlocked: what follows is commands
        if (v.kind == UnlockParser::Verdict::Reject)
            buffer.clear();
    }
    return 0;
}
