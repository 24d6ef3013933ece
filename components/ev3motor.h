#pragma once

#include "ev3legocomponent.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

class Ev3Command;

// Drives the motors on output ports A to D: the host writes the power into
// "inValue", selects the ports and chooses power or speed regulation and the
// polarity. Commands go out without reply; nothing is read back.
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

Q_SIGNALS:
    void powerChanged();

private:
    void handleObjectChange(const QString &name);
    void watchLink();
    void handleLinkStateChange();
    QByteArray polarityCommand(bool positive) const;
    void addPolarity(Ev3Command &command, bool positive) const;
    QByteArray powerCommand(int power) const;
    void send(const QByteArray &payload);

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
    // The link whose reconnection makes a running motor repeat its commands.
    QPointer<Ev3> m_watchedLink;
    bool m_linkWasConnected = false;
};
