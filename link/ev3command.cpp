#include "ev3command.h"

namespace {
enum ParameterPrefix : quint8 {
    LC1 = 0x81,
    LC2 = 0x82,
    LC4 = 0x83,
};
} // namespace

Ev3Command::Ev3Command()
    : m_stream(&m_bytes, QIODevice::WriteOnly)
{
    m_stream.setByteOrder(QDataStream::LittleEndian);
}

void Ev3Command::addOpCode(OP opCode)
{
    m_stream << quint8(opCode);
}

void Ev3Command::addParameter(signed char value)
{
    m_stream << quint8(LC1) << qint8(value);
}

void Ev3Command::addParameter(short value)
{
    m_stream << quint8(LC2) << qint16(value);
}

void Ev3Command::addParameter(int value)
{
    m_stream << quint8(LC4) << qint32(value);
}
