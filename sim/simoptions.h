#pragma once

#include "servicetime.h"
#include "worldoptions.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

// Everything the command line can set; defaults are those of a real brick.
struct SimOptions
{
    QString serial = QStringLiteral("0016534E7A31");
    QString name = QStringLiteral("EV3");
    QHostAddress beaconTo = QHostAddress(QHostAddress::Broadcast);
    quint16 beaconPort = 3015;
    int beaconIntervalMs = 10000;
    quint16 beaconFromPort = 5555;
    QHostAddress listen = QHostAddress(QHostAddress::Any);
    quint16 tcpPort = 5555;
    bool strict = false;
    bool requireAnswer = true;
    int answerGraceMs = 2000;
    QString events = QStringLiteral("all"); // none, summary or all
    bool clock = false; // "mono_us" in every event line
    ServiceTime service; // at once, unless asked
    float batteryVolts = 8.0f;
    int batteryPercent = 100;
    // Clients that may hold an unlocked connection at once; a brick serves one.
    int clients = 1;
    WorldOptions world; // none unless asked
};

enum class OptionsResult { Run, ExitOk, ExitError };

// Parses the arguments; prints help, version or an error itself when the
// result says that the program is to end.
OptionsResult parseOptions(const QStringList &arguments, SimOptions *options);
