#pragma once

#include "room.h"

#include <QLineF>
#include <QPointF>
#include <QPolygonF>
#include <QVector>

// A sensor on the robot. Places are in centimetres from the middle of the
// axle: forward, and to the left.
struct SensorMount
{
    enum Kind { Ultrasonic, Colour, Touch };
    int port = 0; // input port, 0-3 (1-4 on the brick)
    Kind kind = Ultrasonic;
    QPointF at; // forward, left
    double direction = 0; // degrees, counter-clockwise from straight ahead
    // Ultrasonic: the beam's width in degrees; touch: the bumper's width in
    // centimetres, across the direction it faces.
    double size = 0;

    static constexpr double DefaultBeam = 20;
    static constexpr double DefaultBumper = 6;
};

// What the world file says about the robot. The defaults are those of an
// educational robot on two large motors.
struct RobotDesign
{
    QPointF position{30, 30};
    double heading = 0; // degrees, counter-clockwise from +x
    int leftMotor = 1; // output ports 0-3: B
    int rightMotor = 2; // C
    bool reversed = false; // the motors' forward drives the robot backward
    double wheelDiameter = 5.6; // cm
    double track = 12; // cm between the wheels' middles
    double rpm = 170; // at power 100, no load
    double lag = 0.1; // seconds: the time constant of a wheel's speed
    double front = 7; // the body: cm ahead of the axle,
    double rear = 11; // behind it,
    double width = 15; // and across
    QVector<SensorMount> sensors;
};

// What the brick does with one output port: power or speed (the same for a
// robot without load), polarity, running, and a stop with or without brake.
struct MotorInput
{
    bool running = false;
    bool brake = false;
    int value = 0; // -100..100
    int polarity = 1;
};

// A robot on two driven wheels: its pose, its wheels' speeds and its body.
// step() moves it; a wall or a box in the way stops it where it touches.
class Robot
{
public:
    explicit Robot(const RobotDesign &design);

    const RobotDesign &design() const { return m_design; }
    QPointF position() const { return m_position; }
    double heading() const { return m_heading; } // radians, counter-clockwise from +x
    // Puts the robot down there, its wheels still.
    void place(const QPointF &position, double heading);

    // Moves the robot on by dt seconds as its two motors drive it.
    void step(double dt, const MotorInput &left, const MotorInput &right, const Room &room);
    // Whether the last step ran into something.
    bool isBlocked() const { return m_blocked; }
    // The wheels' speeds, in rpm of their motors (positive: the motor's forward).
    double motorRpm(int side) const { return m_rpm[side]; }
    bool isMoving() const;
    double speed() const; // cm/s of the axle's middle, forward positive
    double turnRate() const; // radians per second, counter-clockwise positive

    QPointF toRoom(const QPointF &local) const;
    // The body and what sticks out of it (bumpers, the ultrasonic sensor),
    // in the room.
    QPolygonF outline() const { return outlineAt(m_position, m_heading); }
    // A touch sensor's bumper, in the room.
    QLineF bumper(const SensorMount &sensor) const;
    // The direction a sensor faces, radians in the room.
    double facing(const SensorMount &sensor) const;

    // What the sensors read. Distance: cm, to 0.1, NoEcho beyond the range.
    double distance(const SensorMount &sensor, const Room &room) const;
    int colour(const SensorMount &sensor, const Room &room) const;
    double reflected(const SensorMount &sensor, const Room &room) const;
    bool pressed(const SensorMount &sensor, const Room &room) const;

    static constexpr double UltrasonicRange = 250; // cm
    static constexpr double NoEcho = 255;
    static constexpr double TouchGap = 0.3; // cm at which a bumper counts as touching
    static constexpr double SpotRadius = 0.5; // cm: the colour sensor's light spot
    static constexpr double BrakeLag = 0.02; // s: a stop with the brake on
    static constexpr double CoastLag = 0.25; // s: a stop without
    static constexpr double StillRpm = 0.5; // below this a wheel that is not driven stops

private:
    QPolygonF outlineAt(const QPointF &position, double heading) const;
    double wheelSpeed(double rpm) const; // cm/s of the wheel's rim, robot forward positive

    RobotDesign m_design;
    QPolygonF m_localOutline;
    QPointF m_position;
    double m_heading = 0;
    double m_rpm[2] = {0, 0};
    bool m_blocked = false;
};
