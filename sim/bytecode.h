#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

// One parameter of an opcode as the byte code encodes it.
struct Parameter
{
    enum Kind { Constant, Text, Global, Local };
    Kind kind = Constant;
    qint32 value = 0; // the constant, or the variable's byte index
    QByteArray text; // for Text

    QString place() const; // "GV0", "LV4", ... for variables
};

// What a parameter means to its opcode, which decides how it is checked.
enum class Role {
    Layer,
    Ports, // output port mask, bits 0-3 for A-D
    InputPort, // input port number: 0-3, or 16-19 for the motors' own sensors
    OutputPort, // output port number 0-3
    Value,
    Count, // number of results that follow; the next role repeats that often
    Text,
    Out8, // results: where a value of that size goes
    Out32,
    OutFloat,
    OutText // a text result as long as the preceding Value
};

struct Instruction
{
    quint8 opcode = 0;
    int sub = -1; // sub-command, -1 for opcodes without one
    QString name;
    QString subName;
    QVector<Parameter> params; // without the sub-command
    QVector<Role> roles; // one per parameter
    QStringList names; // one per parameter
    int offset = 0; // of the opcode, in the frame

    qint32 value(int index) const { return params.at(index).value; }
    QJsonObject describe() const;
};

struct DecodedFrame
{
    quint16 counter = 0;
    quint8 type = 0;
    int globals = 0;
    int locals = 0;
    bool replyWanted = false;
    bool system = false; // a system command (type 0x01 or 0x81)
    QVector<Instruction> instructions;
    QString fault; // empty when the whole frame decoded

    bool ok() const { return fault.isEmpty(); }
};

// Reads a direct-command frame (length field included) and its byte code,
// checking every parameter; a frame with anything unknown or truncated comes
// back with a fault and is not to be executed.
class ByteCodeDecoder
{
public:
    static DecodedFrame decode(const QByteArray &frame);

    static QString portLetters(int mask);
};
