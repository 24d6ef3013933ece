#pragma once

#include <QByteArray>
#include <QtEndian>

#include <cstring>

// Bytes as the tests write them: hex digits (blanks between them are
// skipped), and a float as it travels, four bytes little-endian.
inline QByteArray hex(const char *digits)
{
    return QByteArray::fromHex(digits);
}

inline QByteArray floatBytes(float value)
{
    quint32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    QByteArray bytes(4, '\0');
    qToLittleEndian(bits, bytes.data());
    return bytes;
}
