#pragma once

#include "ev3legocomponent.h"

#include <QByteArray>
#include <QString>

class Ev3Command;

// Drives the motors on output ports A to D: the host writes the power into
// "inValue", selects the ports and chooses power or speed regulation and the
// polarity. Commands go out without reply; nothing is read back. A command
// that falls due while the link is down is lost, so once the link is up again
// a motor that has driven its ports sends its current state once more.
class Ev3Motor : public Ev3LegoComponent
{
    Q_OBJECT
    Q_PROPERTY(int power READ power WRITE setPower NOTIFY powerChanged)

public:
    explicit Ev3Motor(QObject *parent = nullptr);
    ~Ev3Motor() override;

    void onCreate() override;

    int power() const { return m_power; }
    void setPower(int power);
    void start();
    void stop();
    void setPolarity(int polarity);

    quint8 portMask() const { return m_portMask; }
    // True once the motor has sent a command to its ports (whether or not the
    // link could carry it): from then on it owns their state on the brick.
    bool hasDriven() const { return m_driven; }

    // Brings the motor to rest with the brake on, as an inValue of 0 does,
    // whatever its power, and keeps 0 as its power and its inValue, so that
    // nothing starts it again (a brick that comes back included) until a
    // power is written. Returns the ports the stop went to: none when the
    // motor was at rest or has no port selected.
    quint8 brake();

    // The stop command (brake on) for the ports in mask.
    static QByteArray stopCommand(quint8 mask);

    // The link's slots for a motor's frames (Ev3::sendState): the newest
    // frame of each kind for the same ports replaces one still waiting.
    enum FrameKind : quint32 {
        PowerFrame = 1, // polarity and power or speed
        RunFrame = 2, // start or stop
        PolarityFrame = 3,
    };
    static quint32 slot(FrameKind kind, quint8 mask) { return (quint32(kind) << 8) | mask; }

Q_SIGNALS:
    void powerChanged();
    // A command is going out to the ports in mask.
    void portsDriven(quint8 mask);

protected:
    void linkConnected() override;
    void linkLost() override;

private:
    void handleObjectChange(const QString &name);
    QByteArray polarityCommand(bool positive) const;
    void addPolarity(Ev3Command &command, bool positive) const;
    QByteArray powerCommand(int power) const;
    void send(const QByteArray &payload, FrameKind kind);

    quint8 m_portMask = 0x01;
    int m_power = 0;

public:
    zuObject<float> inValue{0.0f};
    zuObject<bool> portA{true};
    zuObject<bool> portB{false};
    zuObject<bool> portC{false};
    zuObject<bool> portD{false};
    zuObject<bool> enable_speed_control{false};
    zuObject<bool> revers{false};

private:
    bool m_driven = false;
    // The current state went out while the link was Connected, on the
    // connection that is up now.
    bool m_stateDelivered = false;
};
