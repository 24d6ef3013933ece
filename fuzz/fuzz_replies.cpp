// Feeds arbitrary byte streams, cut into pieces where the input says, through
// the brick's reply cutter, and checks that every frame handed out is whole and
// that the cutter never hands out or keeps more than it was given.
#include "ev3replyreader.h"

#include <QByteArray>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Ev3ReplyReader reader;
    // The first byte, when there is one, sets the longest reply asked for.
    if (size > 0)
        reader.setMaxLength(Ev3ReplyReader::MinLength + 4 * data[0]);
    qint64 fed = 0;
    qint64 handedOut = 0;
    size_t at = size > 0 ? 1 : 0;
    while (at < size) {
        // One byte chooses the next piece's size (0-255), the rest is stream.
        const size_t piece = data[at++];
        const size_t take = std::min(piece, size - at);
        reader.append(QByteArray(reinterpret_cast<const char *>(data + at), int(take)));
        at += take;
        fed += qint64(take);

        for (QByteArray frame = reader.nextFrame(); !frame.isNull(); frame = reader.nextFrame()) {
            if (frame.size() < Ev3ReplyReader::HeaderSize + Ev3ReplyReader::MinLength)
                std::abort();
            const int length = qFromLittleEndian<quint16>(frame.constData());
            if (frame.size() != length + Ev3ReplyReader::HeaderSize || length > reader.maxLength())
                std::abort();
            const Ev3ReplyReader::Reply reply = Ev3ReplyReader::decode(frame);
            if (reply.id != qFromLittleEndian<quint16>(frame.constData() + 2))
                std::abort();
            if (reply.type != Ev3ReplyReader::ReplyOk && reply.type != Ev3ReplyReader::ReplyError)
                std::abort();
            if (reply.globalSize != length - Ev3ReplyReader::MinLength
                || reply.hasValue != (reply.globalSize >= Ev3ReplyReader::ValueSize))
                std::abort();
            handedOut += frame.size();
        }
        // A lost stream hands out nothing more, whatever follows.
        if (reader.isLost() && !reader.nextFrame().isNull())
            std::abort();
        if (handedOut + reader.pendingSize() > fed)
            std::abort();
        if (reader.pendingSize() > 0xFFFF + Ev3ReplyReader::HeaderSize + 255)
            std::abort(); // an incomplete frame never needs more than this
    }
    const QByteArray rest = reader.takePending();
    if (handedOut + rest.size() > fed || reader.pendingSize() != 0)
        std::abort();
    return 0;
}
