#include "Ev3Sound.h"

#include "ev3.h"
#include "ev3conversions.h"

#include <QtEndian>

namespace {

// opSOUND TONE, sent without reply: volume (LC1), frequency and duration (LC2).
constexpr char initialToneFrame[]
    = {0x0F,       0x00, 0x00,       0x00,       char(0x80), 0x00,       0x00, char(0x94), 0x01,
       char(0x81), 0x32, char(0x82), char(0xE8), 0x03,       char(0x82), 0x1E, 0x00};

// Each offset points past the 0x81 or 0x82 prefix to the value itself: bytes 12 and 13, E8 03,
// hold 1000, low byte first.
constexpr int counterOffset = 2;
constexpr int volumeOffset = 10;
constexpr int frequencyOffset = 12;
constexpr int durationOffset = 15;

// opSOUND BREAK (sub-command 0 as LC0): stops whatever the brick plays.
constexpr char breakCommand[] = {char(0x94), 0x00};

// The link's slot for the loudspeaker: the newest tone (or its end) replaces
// one still waiting there.
constexpr quint32 soundSlot = 0x10000;

} // namespace

Ev3Sound::Ev3Sound(QObject *parent)
    : Ev3LegoComponent(parent)
    , m_toneFrame(initialToneFrame, sizeof(initialToneFrame))
{
    setName(QStringLiteral("Ev3Sound"));
    *flagObject.valuePointer = true;

    const quint8 setting = FlagReadable | FlagWritable | FlagSetting;
    bindObject(frequency, QStringLiteral("frequency"), FlagInOut | FlagWritable);
    bindObject(volume, QStringLiteral("volume"), setting);
    volume.setBounds(0.0f, 50.0f, 100.0f);
    bindObject(duration, QStringLiteral("duration"), setting);

    *descriptionObject.valuePointer = QStringLiteral(
        "Воспроизводит звук модулем EV3. Звук задается в Hz, также регулируется длительность");
    descriptionObject.setEvent();
}

Ev3Sound::~Ev3Sound() = default;

void Ev3Sound::onCreate()
{
    connect(this, &ComponentBase::objectChanged, this, &Ev3Sound::handleObjectChange);
}

// A duration of 70000 would be stored as 4464, the remainder after 65536.
void Ev3Sound::writeLe16(int offset, int value)
{
    // Only the low 16 bits fit the field.
    qToLittleEndian<quint16>(quint16(value & 0xFFFF), m_toneFrame.data() + offset);
}

void Ev3Sound::handleObjectChange(const QString &name)
{
    // A NaN has no integer value: the frame keeps what it holds, and a NaN
    // frequency plays nothing.
    if (name == QLatin1String("frequency")) {
        if (!ev3)
            return;
        const std::optional<int> hz = truncatedToInt(frequency.value());
        if (!hz)
            return;
        writeLe16(counterOffset, componentId);
        writeLe16(frequencyOffset, *hz);
        ev3->sendState(QByteArray(m_toneFrame.constData(), m_toneFrame.size()), soundSlot, true);
        m_toneSent = true;
    } else if (name == QLatin1String("volume")) {
        if (const std::optional<int> level = truncatedToInt(volume.value()))
            m_toneFrame[volumeOffset] = char(*level & 0xFF);
    } else if (name == QLatin1String("duration")) {
        if (const std::optional<int> ms = truncatedToInt(duration.value()))
            writeLe16(durationOffset, *ms);
    }
}

bool Ev3Sound::stopTone()
{
    if (!ev3 || !m_toneSent)
        return false;
    m_toneSent = false;
    // A link that is down has nothing to carry it; the brick ends a tone on
    // its own once its duration has passed.
    if (ev3->connectionState() != Ev3::Connected)
        return false;
    ev3->sendState(QByteArray(breakCommand, sizeof breakCommand), soundSlot);
    return true;
}
