#include "Ev3Sensor.h"

#include "ev3.h"
#include "ev3conversions.h"

#include <QMetaObject>
#include <QtEndian>

namespace {

// Read request: opINPUT_DEVICE READY_SI, one value into global byte 0. Bytes 2-3
// (counter), 10 (port) and 12 (mode) are written before each send.
constexpr char readRequest[] = {0x0D, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, char(0x99),
                                0x1D, 0x00, 0x00, 0x00, 0x00, 0x01, 0x60};

constexpr quint8 outputFlags = FlagInOut | FlagReadable;
constexpr quint8 settingFlags = FlagReadable | FlagWritable | FlagSetting;

} // namespace

Ev3Sensor::Ev3Sensor(type_sensor type, QObject *parent)
    : Ev3LegoComponent(parent)
    , m_readCommand(readRequest, sizeof(readRequest))
    , m_sensorType(type)
{
    const auto describe = [this](const QString &text) {
        *descriptionObject.valuePointer = text;
        descriptionObject.setEvent();
    };

    switch (m_sensorType) {
    case SensorDistance:
        setName(QStringLiteral("Ev3DistanceSensor"));
        bindObject(measurement, QStringLiteral("distance"), outputFlags);
        m_sensorMode = 0;
        describe(QStringLiteral("Датчик EV3 определяющий расстояние"));
        break;
    case SensorColor:
        setName(QStringLiteral("Ev3ColorSensor"));
        bindObject(colorBlack, QStringLiteral("colorBlack"), outputFlags);
        bindObject(colorBlue, QStringLiteral("colorBlue"), outputFlags);
        bindObject(colorGreen, QStringLiteral("colorGreen"), outputFlags);
        bindObject(colorYellow, QStringLiteral("colorYellow"), outputFlags);
        bindObject(colorRed, QStringLiteral("colorRed"), outputFlags);
        bindObject(colorWhite, QStringLiteral("colorWhite"), outputFlags);
        bindObject(colorOrange, QStringLiteral("colorOrange"), outputFlags);
        m_sensorMode = 2;
        describe(QStringLiteral("Датчик EV3 определяет на какой цвет направлен. Распознает черный, "
                                "голубой, зеленый, желтый, красный, белый и оранжевый цвет"));
        break;
    case SensorButton:
        setName(QStringLiteral("Ev3ButtonSensor"));
        bindObject(onPressButton, QStringLiteral("onPressButton"), outputFlags);
        m_sensorMode = 0;
        describe(QStringLiteral("Регистрирует нажатие кнопки сенсора EV3"));
        break;
    case SensorClickCounter:
        setName(QStringLiteral("Ev3ClickCounterSensor"));
        bindObject(measurement, QStringLiteral("countClick"), outputFlags);
        m_sensorMode = 1;
        describe(QStringLiteral("Датчик EV3 считает количество нажатий на кнопку. Каждое нажатие "
                                "прибавляет 1"));
        break;
    case SensorRemote:
        setName(QStringLiteral("Ev3RemoteSensor"));
        bindObject(button1, QStringLiteral("button1"), outputFlags);
        bindObject(button2, QStringLiteral("button2"), outputFlags);
        bindObject(button3, QStringLiteral("button3"), outputFlags);
        bindObject(button4, QStringLiteral("button4"), outputFlags);
        m_sensorMode = 3;
        describe(QStringLiteral("Датчик EV3 принимает инфракрасные сигналы удаленного управления"));
        break;
    }

    bindObject(timeout, QStringLiteral("timeout"), settingFlags);
    bindObject(port, QStringLiteral("port"), settingFlags);
    port.setBounds(1, 1, 4);
}

Ev3Sensor::~Ev3Sensor()
{
    // Also when onDestroy() never ran: the timer goes before the objects its
    // ticks would read.
    delete m_pollTimer;
}

void Ev3Sensor::onCreate()
{
    m_pollTimer = new QTimer(this);
    m_pollTimer->setSingleShot(true);
    m_pollTimer->setInterval(qMax(timeout.value(), 0));

    for (zuObject<bool> *object :
         {&colorBlack, &colorBlue, &colorGreen, &colorYellow, &colorRed, &colorWhite, &colorOrange,
          &button1, &button2, &button3, &button4}) {
        *object->valuePointer = false;
        object->setEvent();
    }

    connect(this, &ComponentBase::objectChanged, this, &Ev3Sensor::handleSettingChange);
    connect(this, &Ev3LegoComponent::readyResponse, this, &Ev3Sensor::handleReply);
    connect(m_pollTimer, &QTimer::timeout, this, &Ev3Sensor::pollIfDue);

    // The module has attached the link already; this covers a sensor whose
    // link was set by hand.
    attachLink();
    // Not at once: the host writes the settings of a new sensor (its port)
    // right after creating it.
    schedulePoll();
}

void Ev3Sensor::onDestroy()
{
    if (!m_pollTimer)
        return;
    QTimer *timer = m_pollTimer;
    m_pollTimer = nullptr;
    timer->stop();
    timer->deleteLater();
}

void Ev3Sensor::handleSettingChange(const QString &name)
{
    if (name == QLatin1String("timeout"))
        applyTimeout();
    else if (name == QLatin1String("port"))
        pollIfDue(); // a valid port after an invalid one asks again
}

void Ev3Sensor::applyTimeout()
{
    if (!m_pollTimer)
        return;
    // A negative period means no polling; a new period counts from now.
    const int period = timeout.value();
    m_pollTimer->setInterval(qMax(period, 0));
    if (period < 0)
        m_pollTimer->stop();
    else if (m_pollTimer->isActive())
        m_pollTimer->start();
    pollIfDue();
}

void Ev3Sensor::pollIfDue()
{
    m_pollQueued = false;
    // Due: created, the link up, the last read settled and its period over.
    // Nothing runs while a read is in flight: its settling calls again.
    if (!m_pollTimer || m_pollTimer->isActive() || m_readPending || timeout.value() < 0
        || !isLinkConnected())
        return;
    readSensor();
    if (m_readPending && m_pollTimer->interval() > 0)
        m_pollTimer->start();
}

void Ev3Sensor::readSensor()
{
    attachLink();
    if (!ev3 || ev3->connectionState() != Ev3::Connected || m_readPending)
        return;
    // Outside 1..4 the port byte would address no input port: ask nothing
    // until the host writes a valid port again.
    const int inputPort = port.value();
    if (inputPort < 1 || inputPort > 4)
        return;
    qToLittleEndian<quint16>(componentId, m_readCommand.data() + 2);
    m_readCommand[10] = char(inputPort - 1);
    m_readCommand[12] = char(m_sensorMode & 0xFF);
    m_readPending = true;
    ev3->sendDirectCommand(m_readCommand);
}

void Ev3Sensor::linkConnected()
{
    // Nothing of ours is in flight on a new connection (the loss of the last
    // one gave it up): ask at once.
    pollIfDue();
}

void Ev3Sensor::linkLost()
{
    // What was in flight will never be answered; a link that is down takes
    // no request, so the sensor waits for it without waking the event loop.
    m_readPending = false;
    if (m_pollTimer)
        m_pollTimer->stop();
}

void Ev3Sensor::requestSettled()
{
    settleRead();
}

void Ev3Sensor::handleReply(float value)
{
    decodeReply(value);
    settleRead();
}

void Ev3Sensor::settleRead()
{
    m_readPending = false;
    // The link announces a reply twice, through readyResponse and then as
    // settled; the next read waits until both have been told, so the second
    // cannot settle it.
    schedulePoll();
}

void Ev3Sensor::schedulePoll()
{
    if (m_pollQueued || !m_pollTimer)
        return;
    m_pollQueued = true;
    QMetaObject::invokeMethod(this, &Ev3Sensor::pollIfDue, Qt::QueuedConnection);
}

void Ev3Sensor::decodeReply(float value)
{
    switch (m_sensorType) {
    case SensorDistance:
    case SensorClickCounter:
        *measurement.valuePointer = value;
        measurement.setEvent();
        break;
    case SensorColor:
        decodeColor(value);
        break;
    case SensorButton:
        // NaN compares unequal to 0: it counts as pressed.
        *onPressButton.valuePointer = value != 0.0f;
        onPressButton.setEvent();
        break;
    case SensorRemote:
        decodeRemote(value);
        break;
    }
}

void Ev3Sensor::decodeColor(float value)
{
    zuObject<bool> *const colors[] = {&colorBlack, &colorBlue,  &colorGreen, &colorYellow,
                                      &colorRed,   &colorWhite, &colorOrange};
    for (zuObject<bool> *color : colors) {
        *color->valuePointer = false;
        color->setEvent();
    }
    // Codes 1 to 7 name a colour; NaN and every other code mean none.
    const std::optional<int> code = truncatedToInt(value);
    if (code && *code >= 1 && *code <= 7) {
        zuObject<bool> *color = colors[*code - 1];
        *color->valuePointer = true;
        color->setEvent();
    }
}

void Ev3Sensor::decodeRemote(float value)
{
    const std::optional<int> code = truncatedToInt(value);
    if (!code)
        return;
    zuObject<bool> *pressed = nullptr;
    switch (*code) {
    case 262:
    case 270:
        // Release: report every button that goes from pressed to released.
        for (zuObject<bool> *button : {&button1, &button2, &button3, &button4}) {
            const bool wasPressed = button->value();
            *button->valuePointer = false;
            if (wasPressed)
                button->setEvent();
        }
        return;
    case 279:
    case 287:
        pressed = &button1;
        break;
    case 292:
    case 300:
        pressed = &button2;
        break;
    case 322:
    case 330:
        pressed = &button3;
        break;
    case 390:
    case 398:
        pressed = &button4;
        break;
    default:
        return;
    }
    *pressed->valuePointer = true;
    pressed->setEvent();
}

Ev3SensorDistance::Ev3SensorDistance(QObject *parent)
    : Ev3Sensor(SensorDistance, parent)
{ }

Ev3SensorColor::Ev3SensorColor(QObject *parent)
    : Ev3Sensor(SensorColor, parent)
{ }

Ev3SensorButton::Ev3SensorButton(QObject *parent)
    : Ev3Sensor(SensorButton, parent)
{ }

Ev3SensorClickCounter::Ev3SensorClickCounter(QObject *parent)
    : Ev3Sensor(SensorClickCounter, parent)
{ }

Ev3SensorRemote::Ev3SensorRemote(QObject *parent)
    : Ev3Sensor(SensorRemote, parent)
{ }
