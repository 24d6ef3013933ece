#pragma once

#include "ev3legocomponent.h"

#include <QByteArray>
#include <QString>

// Plays tones on the brick's loudspeaker. Writing "frequency" plays a tone with
// the current volume and duration; "volume" and "duration" only prepare the
// next one. The complete frame is kept ready and patched in place.
class Ev3Sound : public Ev3LegoComponent
{
    Q_OBJECT

public:
    explicit Ev3Sound(QObject *parent = nullptr);
    ~Ev3Sound() override;

    void onCreate() override;

    // The frame the next tone goes out with (its counter is written at send).
    QByteArray toneFrame() const { return m_toneFrame; }

    // Ends the tone the brick may still be playing (opSOUND BREAK), when this
    // component has sent one since the last stop; true when the stop went out.
    bool stopTone();

private:
    void handleObjectChange(const QString &name);
    void writeLe16(int offset, int value);

    QByteArray m_toneFrame;
    bool m_toneSent = false; // a tone went out since the last stopTone()

public:
    zuObject<float> frequency{0.0f};
    zuObject<float> volume{50.0f};
    zuObject<float> duration{30.0f};
};
