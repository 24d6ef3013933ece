#pragma once

#include "ev3legocomponent.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTimer>

// One class behind the five kinds of input sensor. Once created it polls while
// the link is Connected: it asks the brick for one value of the sensor on its
// port, with its componentId as the message counter, and decodes the reply
// into the objects of its kind. A brick executes one command at a time, so a
// sensor has at most one read in flight: the next goes out once the last is
// settled (answered, failed, or lost with the connection), and no sooner than
// "timeout" milliseconds after the last one went out.
//
// A reading is only ever one of the port it claims: a reply to a read sent
// before "port" changed settles that read and is dropped. From its creation,
// and from each change of its port, until the first reading of the port
// comes, the sensor awaits its reading (its outputs hold their first values)
// and that reading is told to the host even where it equals the value before.
// It also checks the device that the brick reports on its port, and warns
// (once per change) where that is not a sensor of its kind.
class Ev3Sensor : public Ev3LegoComponent
{
    Q_OBJECT

public:
    enum type_sensor {
        SensorDistance = 0,
        SensorColor = 1,
        SensorButton = 2,
        SensorClickCounter = 3,
        SensorRemote = 4,
    };

    explicit Ev3Sensor(type_sensor type, QObject *parent = nullptr);
    ~Ev3Sensor() override;

    void onCreate() override;
    void onDestroy() override;

    // Sends the read request now if the link is Connected and no read of this
    // sensor is in flight.
    void readSensor();
    // True while a read sent by this sensor waits for its answer.
    bool isReadPending() const { return m_readPending; }

    // The timer that keeps the least gap between two reads; it runs only from
    // a read until the period has passed. Null before onCreate() and after
    // onDestroy().
    QTimer *timer() const { return m_pollTimer; }
    int mode() const { return m_sensorMode; }
    type_sensor type() const { return m_sensorType; }

    // Whether a device of this EV3 type number (Ev3Device::Type) is one this
    // kind of sensor reads.
    bool fits(int deviceType) const;

protected:
    void linkConnected() override;
    void linkLost() override;
    void requestSettled() override;
    void portTypesChanged() override;

private:
    void handleSettingChange(const QString &name);
    // The port (or the mode) changed: what was read is not of the new one.
    void readingSettingChanged();
    void resetOutputs();
    void checkPortKind();
    QString kindWords() const;
    QString portSentence(int inputPort, const QString &seen) const;
    void applyTimeout();
    void pollIfDue();
    void settleRead();
    void schedulePoll();
    void handleReply(float value);
    void takeReading(float value);
    void decodeReply(float value);
    void decodeColor(float value);
    void decodeRemote(float value);
    // An output's event: forced while the first reading is decoded.
    void raise(ObjectBase &object);

    QByteArray m_readCommand;
    bool m_readPending = false;
    // Counts the changes of the setting a reading belongs to; the read in
    // flight went out under m_readSetting.
    quint32 m_setting = 0;
    quint32 m_readSetting = 0;
    bool m_decodingFirst = false;
    // What the last port check found (port, device type); 0 and NotRead
    // when none holds.
    int m_checkedPort = 0;
    int m_checkedType = -1;
    // A look at whether the next read is due waits in the event queue.
    bool m_pollQueued = false;

public:
    zuObject<int> timeout{0};

private:
    int m_sensorMode = 0;
    type_sensor m_sensorType;

public:
    zuObject<float> measurement;
    zuObject<bool> colorBlack;
    zuObject<bool> colorBlue;
    zuObject<bool> colorGreen;
    zuObject<bool> colorYellow;
    zuObject<bool> colorRed;
    zuObject<bool> colorWhite;
    zuObject<bool> colorOrange;
    zuObject<bool> button1;
    zuObject<bool> button2;
    zuObject<bool> button3;
    zuObject<bool> button4;
    zuObject<int> port{0};

private:
    // A child of the sensor, so it can never outlive it, whether or not
    // onDestroy() ran.
    QPointer<QTimer> m_pollTimer;

public:
    zuObject<bool> onPressButton{false};
};

class Ev3SensorDistance : public Ev3Sensor
{
    Q_OBJECT

public:
    explicit Ev3SensorDistance(QObject *parent = nullptr);
};

class Ev3SensorColor : public Ev3Sensor
{
    Q_OBJECT

public:
    explicit Ev3SensorColor(QObject *parent = nullptr);
};

class Ev3SensorButton : public Ev3Sensor
{
    Q_OBJECT

public:
    explicit Ev3SensorButton(QObject *parent = nullptr);
};

class Ev3SensorClickCounter : public Ev3Sensor
{
    Q_OBJECT

public:
    explicit Ev3SensorClickCounter(QObject *parent = nullptr);
};

class Ev3SensorRemote : public Ev3Sensor
{
    Q_OBJECT

public:
    explicit Ev3SensorRemote(QObject *parent = nullptr);
};
