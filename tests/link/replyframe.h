#pragma once

#include <QByteArray>
#include <QtEndian>

#include <cstring>

namespace linktest {

// A brick reply as it comes over the wire: length, counter, type, then the
// float of the first four global bytes and `extra` further bytes.
inline QByteArray reply(quint16 id, float value, quint8 type = 0x02, int extra = 0)
{
    QByteArray frame(9 + extra, char(0xEE));
    qToLittleEndian<quint16>(quint16(7 + extra), frame.data());
    qToLittleEndian<quint16>(id, frame.data() + 2);
    frame[4] = char(type);
    quint32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    qToLittleEndian<quint32>(bits, frame.data() + 5);
    return frame;
}

} // namespace linktest
