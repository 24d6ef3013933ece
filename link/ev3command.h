#pragma once

#include <QByteArray>

// Assembles EV3 byte code: opcodes and their encoded parameters.
class Ev3Command
{
public:
    enum OP : quint8 {
        opSOUND = 0x94,
        opINPUT_DEVICE = 0x99,
        opOUTPUT_STOP = 0xA3,
        opOUTPUT_POWER = 0xA4,
        opOUTPUT_SPEED = 0xA5,
        opOUTPUT_START = 0xA6,
        opOUTPUT_POLARITY = 0xA7,
    };

    Ev3Command() = default;

    void addOpCode(OP opCode);
    void addParameter(signed char value); // LC1
    void addParameter(short value); // LC2
    void addParameter(int value); // LC4

    QByteArray bytes() const;

private:
    void append(const char *data, int size);

    // The byte code of a command (a motor's polarity and power take 8 bytes)
    // is built in place; only a longer one moves to the heap.
    static constexpr int InlineSize = 48;
    char m_inline[InlineSize];
    QByteArray m_heap; // all the bytes, once they outgrow m_inline
    int m_size = 0;
};
