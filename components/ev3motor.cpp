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
    // The module has attached the link already; this covers a motor whose
    // link was set by hand.
    attachLink();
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
    const int clamped = std::clamp(power, -100, 100);
    if (clamped == m_power || m_portMask == 0)
        return;
    m_driven = true;
    // What goes out now reaches the brick if the link is up (also when the
    // motor has not yet heard that it is); otherwise the link's return makes
    // the motor repeat it.
    m_stateDelivered = ev3 && ev3->connectionState() == Ev3::Connected;
    send(powerCommand(clamped), PowerFrame);
    if (power == 0)
        stop();
    else if (m_power == 0)
        start();
    m_power = clamped;
    Q_EMIT powerChanged();
}

quint8 Ev3Motor::brake()
{
    quint8 braked = 0;
    if (m_power != 0 && m_portMask != 0) {
        braked = m_portMask;
        setPower(0);
    } else if (m_power != 0) {
        // No port selected: there is nobody to send to. The ports it drove
        // are the caller's to stop; the motor only keeps that it is at rest.
        m_power = 0;
        Q_EMIT powerChanged();
    }
    // What the host asked is void now: a host that asks for the same power
    // again must start the motor again.
    if (inValue.value() != 0.0f) {
        *inValue.valuePointer = 0.0f;
        inValue.setEvent();
    }
    return braked;
}

void Ev3Motor::start()
{
    Ev3Command command;
    command.addOpCode(Ev3Command::opOUTPUT_START);
    command.addParameter(static_cast<signed char>(0)); // layer
    command.addParameter(static_cast<signed char>(m_portMask));
    send(command.bytes(), RunFrame);
}

void Ev3Motor::stop()
{
    send(stopCommand(m_portMask), RunFrame);
}

QByteArray Ev3Motor::stopCommand(quint8 mask)
{
    Ev3Command command;
    command.addOpCode(Ev3Command::opOUTPUT_STOP);
    command.addParameter(static_cast<signed char>(0)); // layer
    command.addParameter(static_cast<signed char>(mask));
    command.addParameter(static_cast<signed char>(1)); // brake
    return command.bytes();
}

void Ev3Motor::setPolarity(int polarity)
{
    send(polarityCommand(polarity > 0), PolarityFrame);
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

void Ev3Motor::send(const QByteArray &payload, FrameKind kind)
{
    // A motor without a link (a catalogue prototype) has nobody to tell.
    if (!ev3)
        return;
    Q_EMIT portsDriven(m_portMask);
    ev3->sendState(payload, slot(kind, m_portMask));
}

void Ev3Motor::linkConnected()
{
    // Whatever fell due while the link was down was dropped: make the brick's
    // outputs what the host asked, at rest included. A motor that never drove
    // its ports leaves them to whoever did.
    if (!m_driven || m_stateDelivered || m_portMask == 0)
        return;
    m_stateDelivered = true;
    send(powerCommand(m_power), PowerFrame);
    if (m_power == 0)
        stop();
    else
        start();
}

void Ev3Motor::linkLost()
{
    m_stateDelivered = false;
}
