/*
 * Turns the device type numbers a brick reports into English words, as a bare name or as a phrase
 * with its article. Both functions search one constant table, and a number without an entry still
 * yields text that shows the number, so no input gives an empty string.
 */
#include "ev3devices.h"

namespace {

struct Named
{
    int type;
    const char *name;
    bool sensor; // "a ... sensor" in a sentence
};

// The names a teacher reads on the brick's own port view and in LEGO's
// material, British spelling as the rest of the module's words.
constexpr Named names[] = {
    {Ev3Device::NxtTouch, "NXT touch", true},
    {Ev3Device::NxtLight, "NXT light", true},
    {Ev3Device::NxtSound, "NXT sound", true},
    {Ev3Device::NxtColor, "NXT colour", true},
    {Ev3Device::NxtUltrasonic, "NXT ultrasonic", true},
    {Ev3Device::NxtTemperature, "NXT temperature", true},
    {Ev3Device::LargeMotor, "large motor", false},
    {Ev3Device::MediumMotor, "medium motor", false},
    {Ev3Device::Touch, "touch", true},
    {Ev3Device::Color, "colour", true},
    {Ev3Device::Ultrasonic, "ultrasonic", true},
    {Ev3Device::Gyro, "gyro", true},
    {Ev3Device::Infrared, "infrared", true},
    {Ev3Device::Unknown, "unknown", false},
    {Ev3Device::None, "none", false},
    {Ev3Device::PortError, "port error", false},
};

// The result points into the constant table, so nobody frees it; it is null for a number without
// an entry, NotRead (-1) included.
const Named *find(int type)
{
    for (const Named &named : names) {
        if (named.type == type)
            return &named;
    }
    return nullptr;
}

// Apart from NXT, only a lower-case first vowel counts: "infrared sensor" gets "an", "large motor"
// gets "a".
QString withArticle(const QString &words)
{
    // "an NXT ...": said en-ex-tee.
    const bool vowel = words.startsWith(QLatin1String("NXT"))
        || (!words.isEmpty() && QStringLiteral("aeiou").contains(words.at(0)));
    return (vowel ? QStringLiteral("an ") : QStringLiteral("a ")) + words;
}

} // namespace

QString Ev3Device::name(int type)
{
    if (const Named *named = find(type))
        return QLatin1String(named->name);
    return QStringLiteral("type %1").arg(type);
}

QString Ev3Device::seenOnInput(int type)
{
    // These types have table entries too, but must be caught first: None would otherwise read "a
    // none".
    switch (type) {
    case None:
        return QStringLiteral("no sensor");
    case Unknown:
        return QStringLiteral("an unknown device");
    case PortError:
        return QStringLiteral("a port error");
    default:
        break;
    }
    if (const Named *named = find(type)) {
        const QString words = QLatin1String(named->name);
        // Type 1 goes from "NXT touch" to "NXT touch sensor" to "an NXT touch sensor".
        return withArticle(named->sensor ? words + QStringLiteral(" sensor") : words);
    }
    return QStringLiteral("a device of type %1").arg(type);
}
