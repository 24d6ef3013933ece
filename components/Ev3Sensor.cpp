#include "Ev3Sensor.h"

#include "ev3.h"
#include "ev3conversions.h"
#include "ev3devices.h"
#include "ev3logging.h"

#include <QDebug>
#include <QMetaObject>
#include <QVarLengthArray>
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

    // Nothing read yet: the first reading is news, whatever it says.
    setAwaitingReading(true);
    // The module has attached the link already; this covers a sensor whose
    // link was set by hand.
    attachLink();
    checkPortKind();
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
    if (name == QLatin1String("timeout")) {
        applyTimeout();
    } else if (name == QLatin1String("port")) {
        readingSettingChanged();
        pollIfDue(); // a valid port after an invalid one asks again
    } else if (name == nameObject.name) {
        checkPortKind(); // the warning names the sensor as the host does
    }
}

void Ev3Sensor::readingSettingChanged()
{
    ++m_setting;
    // Nothing of the old port stays readable as if of the new one: back to
    // the first values, without events (there is no reading to tell).
    resetOutputs();
    setAwaitingReading(true);
    checkPortKind();
}

void Ev3Sensor::resetOutputs()
{
    *measurement.valuePointer = 0.0f;
    for (zuObject<bool> *object :
         {&colorBlack, &colorBlue, &colorGreen, &colorYellow, &colorRed, &colorWhite, &colorOrange,
          &button1, &button2, &button3, &button4, &onPressButton})
        *object->valuePointer = false;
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
    m_readSetting = m_setting;
    // On the brick's next turn, with the other sensors' reads due then.
    ev3->queueRead(m_readCommand);
}

void Ev3Sensor::linkConnected()
{
    // Nothing of ours is in flight on a new connection (the loss of the last
    // one gave it up): ask at once.
    pollIfDue();
    checkPortKind();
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

void Ev3Sensor::portTypesChanged()
{
    checkPortKind();
}

void Ev3Sensor::handleReply(float value)
{
    // A read sent before the port changed is answered for the old port: it
    // is settled, and its value goes nowhere.
    if (!m_readPending || m_readSetting == m_setting)
        takeReading(value);
    settleRead();
}

void Ev3Sensor::takeReading(float value)
{
    if (!isAwaitingReading()) {
        decodeReply(value);
        return;
    }
    // Read from now on (a plot takes this reading), and every output tells
    // the host, also one whose value the reading leaves as it was.
    setAwaitingReading(false);
    QVarLengthArray<quint32, 16> counts;
    for (ObjectBase *object : objects())
        counts.append(object->eventCount());
    m_decodingFirst = true;
    decodeReply(value);
    m_decodingFirst = false;
    for (int i = 0; i < objects().size(); ++i) {
        ObjectBase *object = objects().at(i);
        if (!(object->flags & FlagSetting) && object->eventCount() == counts.at(i))
            object->forceEvent();
    }
}

void Ev3Sensor::raise(ObjectBase &object)
{
    if (m_decodingFirst)
        object.forceEvent();
    else
        object.setEvent();
}

bool Ev3Sensor::fits(int deviceType) const
{
    switch (m_sensorType) {
    case SensorDistance:
        // Centimetres: the ultrasonic sensors. An infrared sensor answers
        // mode 0 with its proximity in percent, which is no distance.
        return deviceType == Ev3Device::Ultrasonic || deviceType == Ev3Device::NxtUltrasonic;
    case SensorColor:
        return deviceType == Ev3Device::Color;
    case SensorButton:
    case SensorClickCounter:
        return deviceType == Ev3Device::Touch || deviceType == Ev3Device::NxtTouch;
    case SensorRemote:
        return deviceType == Ev3Device::Infrared;
    }
    return false;
}

QString Ev3Sensor::kindWords() const
{
    switch (m_sensorType) {
    case SensorDistance:
        return QStringLiteral("distance sensor");
    case SensorColor:
        return QStringLiteral("colour sensor");
    case SensorButton:
        return QStringLiteral("button sensor");
    case SensorClickCounter:
        return QStringLiteral("click counter");
    case SensorRemote:
        return QStringLiteral("remote sensor");
    }
    return QStringLiteral("sensor");
}

QString Ev3Sensor::portSentence(int inputPort, const QString &seen) const
{
    // The sensor by the name the host gave it, else by its component id.
    const QString instance = nameObject.value();
    const QString who = instance.isEmpty() ? QStringLiteral("#%1").arg(componentId)
                                           : QStringLiteral("'%1'").arg(instance);
    return QStringLiteral("%1 %2 reads port %3, where the brick %4")
        .arg(kindWords(), who, QString::number(inputPort), seen);
}

void Ev3Sensor::checkPortKind()
{
    const int inputPort = port.value();
    const bool validPort = inputPort >= 1 && inputPort <= 4;
    const int type = ev3 && isLinkConnected() && validPort ? ev3->portType(inputPort - 1)
                                                           : int(Ev3Device::NotRead);
    if (type == Ev3Device::NotRead) {
        // Nothing known now (no brick, or not asked yet): what was found
        // stands, as long as it is about this port.
        if (m_checkedPort != inputPort) {
            m_checkedPort = 0;
            m_checkedType = Ev3Device::NotRead;
            setWarning(QString());
        }
        return;
    }
    // Said once per change of what is found: the same finding again (the
    // brick's next report, a new name) only renews the text.
    const bool changed = inputPort != m_checkedPort || type != m_checkedType;
    const bool samePort = inputPort == m_checkedPort && m_checkedType != Ev3Device::NotRead;
    const bool wasWrong = !warning().isEmpty();
    m_checkedPort = inputPort;
    m_checkedType = type;
    const QString text = fits(type)
        ? QString()
        : portSentence(inputPort, QStringLiteral("sees %1").arg(Ev3Device::seenOnInput(type)));
    if (changed && !text.isEmpty())
        qCWarning(lcEv3Link).noquote() << text;
    else if (changed && wasWrong && samePort)
        qCInfo(lcEv3Link).noquote() << portSentence(
            inputPort, QStringLiteral("now sees %1").arg(Ev3Device::seenOnInput(type)));
    setWarning(text);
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
        raise(measurement);
        break;
    case SensorColor:
        decodeColor(value);
        break;
    case SensorButton:
        // NaN compares unequal to 0: it counts as pressed.
        *onPressButton.valuePointer = value != 0.0f;
        raise(onPressButton);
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
        raise(*color);
    }
    // Codes 1 to 7 name a colour; NaN and every other code mean none.
    const std::optional<int> code = truncatedToInt(value);
    if (code && *code >= 1 && *code <= 7) {
        zuObject<bool> *color = colors[*code - 1];
        *color->valuePointer = true;
        raise(*color);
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
                raise(*button);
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
    raise(*pressed);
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
