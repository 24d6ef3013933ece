#pragma once

#include <QHostAddress>
#include <QString>

// Exit codes of ev3-host.
enum ExitCode {
    ExitOk = 0,
    ExitCommandFailed = 1,
    ExitUsage = 2,
    ExitCannotListen = 3,
};

struct HostOptions
{
    QHostAddress listen = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 8080;
    QString script;
    bool json = false;
    bool trace = false;
    bool clock = false;
    bool keepGoing = false;
    bool keepComponents = false;
    int timeoutMs = 5000;
};

enum class OptionsResult { Run, ExitOk, ExitError };

// Parses the arguments; prints help, version or the error itself when the
// result says that the program is to end.
OptionsResult parseOptions(const QStringList &arguments, HostOptions *options);
