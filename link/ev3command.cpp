#include "ev3command.h"

#include <QtEndian>

namespace {
enum ParameterPrefix : quint8 {
    LC1 = 0x81,
    LC2 = 0x82,
    LC4 = 0x83,
};

// Room for the commands the components send (a motor's polarity and power
// together take 8 bytes, a tone 12) without a second allocation.
constexpr int TypicalSize = 32;
} // namespace

Ev3Command::Ev3Command()
{
    // Bytes go straight into the array: a QDataStream would need a QBuffer,
    // a QObject, for every command.
    m_bytes.reserve(TypicalSize);
}

void Ev3Command::addOpCode(OP opCode)
{
    m_bytes.append(char(opCode));
}

void Ev3Command::addParameter(signed char value)
{
    const char bytes[2] = {char(LC1), char(value)};
    m_bytes.append(bytes, sizeof bytes);
}

void Ev3Command::addParameter(short value)
{
    char bytes[3] = {char(LC2)};
    qToLittleEndian<qint16>(value, bytes + 1);
    m_bytes.append(bytes, sizeof bytes);
}

void Ev3Command::addParameter(int value)
{
    char bytes[5] = {char(LC4)};
    qToLittleEndian<qint32>(value, bytes + 1);
    m_bytes.append(bytes, sizeof bytes);
}
