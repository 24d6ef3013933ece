#include "ev3motor.h"

#include "ev3.h"
#include "ev3command.h"
#include "ev3conversions.h"

#include <algorithm>

Ev3Motor::Ev3Motor(QObject *parent)
    : Ev3LegoComponent(parent)
{
    setName(QStringLiteral("Ev3MotorControl"));
    *flagObject.valuePointer = true;
    *descriptionObject.valuePointer = QStringLiteral("Управление моторами EV3");
    descriptionObject.setEvent();

    bindObject(inValue, QStringLiteral("inValue"), FlagInOut | FlagWritable);
    const quint8 setting = FlagReadable | FlagWritable | FlagSetting;
    bindObject(portA, QStringLiteral("portA"), setting);
    bindObject(portB, QStringLiteral("portB"), setting);
    bindObject(portC, QStringLiteral("portC"), setting);
    bindObject(portD, QStringLiteral("portD"), setting);
    bindObject(enable_speed_control, QStringLiteral("enable_speed_control"), setting);
    bindObject(revers, QStringLiteral("revers"), setting);
}

Ev3Motor::~Ev3Motor()
{
    // Leave the brick's outputs at rest; the link outlives every component.
    setPower(0);
}

void Ev3Motor::onCreate()
{
    connect(this, &ComponentBase::objectChanged, this, &Ev3Motor::handleObjectChange);
    // The module hands over the link before onCreate(); a link attached later
    // is picked up by the first setPower().
    watchLink();
}

void Ev3Motor::handleObjectChange(const QString &name)
{
    if (name == QLatin1String("inValue")) {
        // A NaN asks for no power at all: the motor stays as it is.
        if (const auto power = truncatedToInt(inValue.value()))
            setPower(*power);
    } else if (name == QLatin1String("portA") || name == QLatin1String("portB")
               || name == QLatin1String("portC") || name == QLatin1String("portD")) {
        m_portMask = (portA.value() ? 0x01 : 0) | (portB.value() ? 0x02 : 0)
            | (portC.value() ? 0x04 : 0) | (portD.value() ? 0x08 : 0);
    }
}

void Ev3Motor::setPower(int power)
{
    watchLink();
    const int clamped = std::clamp(power, -100, 100);
    if (clamped == m_power || m_portMask == 0)
        return;
    // What goes out now reaches the brick if the link is up; only a link that
    // comes up later makes the motor repeat it.
    m_linkWasConnected = ev3 && ev3->connectionState() == Ev3::Connected;
    send(powerCommand(clamped));
    if (power == 0)
        stop();
    else if (m_power == 0)
        start();
    m_power = clamped;
    emit powerChanged();
}

void Ev3Motor::start()
{
    Ev3Command command;
    command.addOpCode(Ev3Command::opOUTPUT_START);
    command.addParameter(static_cast<signed char>(0)); // layer
    command.addParameter(static_cast<signed char>(m_portMask));
    send(command.bytes());
}

void Ev3Motor::stop()
{
    Ev3Command command;
    command.addOpCode(Ev3Command::opOUTPUT_STOP);
    command.addParameter(static_cast<signed char>(0)); // layer
    command.addParameter(static_cast<signed char>(m_portMask));
    command.addParameter(static_cast<signed char>(1)); // brake
    send(command.bytes());
}

void Ev3Motor::setPolarity(int polarity)
{
    send(polarityCommand(polarity > 0));
}

QByteArray Ev3Motor::polarityCommand(bool positive) const
{
    Ev3Command command;
    addPolarity(command, positive);
    return command.bytes();
}

void Ev3Motor::addPolarity(Ev3Command &command, bool positive) const
{
    command.addOpCode(Ev3Command::opOUTPUT_POLARITY);
    command.addParameter(static_cast<signed char>(0)); // layer
    command.addParameter(static_cast<signed char>(m_portMask));
    command.addParameter(static_cast<signed char>(positive ? 1 : -1));
}

QByteArray Ev3Motor::powerCommand(int power) const
{
    // Polarity and power in one command, so that the brick never runs the
    // power with the previous direction.
    Ev3Command command;
    addPolarity(command, revers.value());
    command.addOpCode(enable_speed_control.value() ? Ev3Command::opOUTPUT_SPEED
                                                   : Ev3Command::opOUTPUT_POWER);
    command.addParameter(static_cast<signed char>(0)); // layer
    command.addParameter(static_cast<signed char>(m_portMask));
    command.addParameter(static_cast<signed char>(power));
    return command.bytes();
}

void Ev3Motor::send(const QByteArray &payload)
{
    // A motor without a link (a catalogue prototype) has nobody to tell.
    if (ev3)
        ev3->sendCommand(payload, true);
}

void Ev3Motor::watchLink()
{
    if (!ev3 || ev3 == m_watchedLink)
        return;
    if (m_watchedLink)
        disconnect(m_watchedLink, nullptr, this, nullptr);
    m_watchedLink = ev3;
    m_linkWasConnected = ev3->connectionState() == Ev3::Connected;
    connect(ev3, &Ev3::connectionStateChanged, this, &Ev3Motor::handleLinkStateChange);
}

void Ev3Motor::handleLinkStateChange()
{
    const bool connected = m_watchedLink && m_watchedLink->connectionState() == Ev3::Connected;
    const bool entered = connected && !m_linkWasConnected;
    m_linkWasConnected = connected;
    // Commands sent while the link was down were dropped: a running motor
    // repeats what makes the brick match its current power.
    if (entered && m_power != 0 && m_portMask != 0 && ev3 == m_watchedLink) {
        send(powerCommand(m_power));
        start();
    }
}
