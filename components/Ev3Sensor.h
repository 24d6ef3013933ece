#pragma once

#include "ev3legocomponent.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTimer>

// One class behind the five kinds of input sensor. Once created it polls: its
// timer runs while the link is Connected, and at every tick it asks the brick for
// one value of the sensor on its port, with its componentId as the message
// counter, and decodes the reply into the objects of its kind.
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

    void readSensor();

    // The poll timer while the sensor polls; null before onCreate() and after
    // onDestroy().
    QTimer *timer() const { return pollTimer; }
    int mode() const { return sensorMode; }
    type_sensor type() const { return sensorType; }

private:
    void handleSettingChange(const QString &name);
    void applyTimeout();
    void watchLink();
    void followLink();
    void tick();
    void decodeReply(float value);
    void decodeColor(float value);
    void decodeRemote(float value);

    QByteArray readCommand;
    // Where the last request ended in the link's output, to tell whether it
    // has left the module yet.
    QPointer<Ev3> requestLink;
    quint64 requestEnd = 0;
    // The link whose state starts and stops the polling.
    QPointer<Ev3> watchedLink;

public:
    zuObject<int> timeout{0};

private:
    int sensorMode = 0;
    type_sensor sensorType;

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
    QPointer<QTimer> pollTimer;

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
