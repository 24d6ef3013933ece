#pragma once

#include <QByteArray>
#include <QtEndian>

#include "testbytes.h"

namespace linktest {

// A brick reply as it comes over the wire: length, counter, type, then the
// float of the first four global bytes and `extra` further bytes.
inline QByteArray reply(quint16 id, float value, quint8 type = 0x02, int extra = 0)
{
    QByteArray frame(9 + extra, char(0xEE));
    qToLittleEndian<quint16>(quint16(7 + extra), frame.data());
    qToLittleEndian<quint16>(id, frame.data() + 2);
    frame[4] = char(type);
    frame.replace(5, 4, floatBytes(value));
    return frame;
}

} // namespace linktest
