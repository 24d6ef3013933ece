/*
 * Encodes EV3 opcodes and little-endian parameters into a byte string that starts in an inline
 * buffer and moves to the heap past 48 bytes; the add functions all go through append(), and
 * bytes() picks the buffer by the total size.
 */
#include "ev3command.h"

#include <QtEndian>

#include <cstring>

namespace {
enum ParameterPrefix : quint8 {
    LC1 = 0x81,
    LC2 = 0x82,
    LC4 = 0x83,
};
} // namespace

// Bytes go straight into the buffer: a QDataStream would need a QBuffer, a
// QObject, for every command.
void Ev3Command::append(const char *data, int size)
{
    if (m_size + size <= InlineSize) {
        std::memcpy(m_inline + m_size, data, size_t(size));
    } else {
        // m_size still holds the old total, so this copy happens once, on crossing the limit: 46
        // bytes plus 5.
        if (m_size <= InlineSize)
            m_heap = QByteArray(m_inline, m_size);
        m_heap.append(data, size);
    }
    m_size += size;
}

QByteArray Ev3Command::bytes() const
{
    return m_size <= InlineSize ? QByteArray(m_inline, m_size) : m_heap;
}

void Ev3Command::addOpCode(OP opCode)
{
    const char byte = char(opCode);
    append(&byte, 1);
}

void Ev3Command::addParameter(signed char value)
{
    const char bytes[2] = {char(LC1), char(value)};
    append(bytes, sizeof bytes);
}

void Ev3Command::addParameter(short value)
{
    char bytes[3] = {char(LC2)};
    qToLittleEndian<qint16>(value, bytes + 1);
    append(bytes, sizeof bytes);
}

void Ev3Command::addParameter(int value)
{
    char bytes[5] = {char(LC4)};
    qToLittleEndian<qint32>(value, bytes + 1);
    append(bytes, sizeof bytes);
}
