#pragma once

#include "bytecode.h"

#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <QVector>

#include <functional>

class EventLog;

// What the brick holds between commands: its four motor outputs, its four
// sensor inputs, the device plugged into each, and the tones it has played.
// Executes decoded instructions.
class BrickState : public QObject
{
    Q_OBJECT
public:
    struct Output
    {
        QString regulation = QStringLiteral("power"); // "power" or "speed"
        int value = 0; // power or speed, -100..100
        int polarity = 1; // 1 forward, -1 backward
        bool running = false;
        bool brake = false;
        bool timed = false; // a timed run that ends by itself is under way
        int type = 7; // EV3 type number of the device plugged in; 7: a large motor
        QString kind = QStringLiteral("large");
    };

    struct Input
    {
        int type = 126; // EV3 type number; 126: nothing connected
        QString kind = QStringLiteral("none");
        int mode = 0;
        float value = 0;
    };

    struct Tone
    {
        int volume = 0;
        int frequency = 0;
        int duration = 0;
        QString file; // for sound files played by name
    };

    struct Memory
    {
        QByteArray globals;
        QByteArray locals;
    };

    BrickState(const QString &brickName, EventLog *log, QObject *parent = nullptr);

    // Runs one instruction; results go to memory. Returns fields to add to
    // the instruction's event (values read, or why it was ignored).
    QJsonObject execute(const Instruction &ins, Memory *memory);

    void setSensor(int port, float value, int type, const QString &kind, int mode);
    // Plugs a device into a port (0-3 inputs 1-4, 4-7 outputs A-D), or
    // unplugs it with type 126, and logs it as a "plug" or "unplug" event.
    void plug(int port, int type, const QString &kind);
    // Where a world measures a port: what a read of it in a mode gets; false
    // leaves the port's value as set.
    using SensorSource = std::function<bool(int port, int mode, float *value)>;
    void setSensorSource(const SensorSource &source) { m_sensorSource = source; }
    // What GET_VBATT (volts) and GET_LBATT (percent) answer.
    void setBattery(float volts, int percent);
    const Output &output(int port) const { return m_outputs[port]; }
    const Input &input(int port) const { return m_inputs[port]; }
    const QVector<Tone> &tones() const { return m_tones; }

    QJsonObject toJson() const;

    // Maps a sensor kind given by name or EV3 type number; false if unknown.
    static bool sensorKind(const QString &text, int *type, QString *kind);
    // The same for what plugs into an output port: large, medium, none or a
    // type number.
    static bool motorKind(const QString &text, int *type, QString *kind);

Q_SIGNALS:
    // An output port's state may have changed.
    void outputsChanged();

private:
    QJsonObject executeInput(const Instruction &ins, Memory *memory);
    QJsonObject executeOutput(const Instruction &ins, Memory *memory);
    QJsonObject executeInfo(const Instruction &ins, Memory *memory);
    QJsonObject executeSound(const Instruction &ins, Memory *memory);
    float inputValue(int port, int mode) const;
    void addTone(const Tone &tone);
    void runTimed(int mask, const QString &regulation, int value, qint64 ms, bool brake);
    void finishTimed(int port);

    EventLog *m_log;
    QString m_brickName;
    Output m_outputs[4];
    bool m_timedBrake[4] = {};
    QTimer m_timers[4];
    Input m_inputs[4];
    SensorSource m_sensorSource;
    QVector<Tone> m_tones;
    qint64 m_toneCount = 0;
    // A full rechargeable battery.
    float m_batteryVolts = 8.0f;
    int m_batteryPercent = 100;
    static constexpr int MaxTones = 1000;
};
