/*
 * Runs the simulator as a child process and lets a test wait on the JSON event lines it prints.
 * start() has to succeed first, because control() and state() write to the child's stdin and then
 * search its output. The searches share one cursor in m_program, so a matched event sets where the
 * next search begins.
 */
#include "simprocess.h"

#include <QJsonDocument>

SimProcess::SimProcess(QObject *parent)
    : QObject(parent)
{
    m_program.setKeepLines(true);
    connect(&m_program, &JsonLineProcess::lineRead, this, [](const QByteArray &line) {
        if (!QJsonDocument::fromJson(line).isObject())
            qWarning("ev3-sim printed a line that is not a JSON object: %s", line.constData());
    });
}

SimProcess::~SimProcess()
{
    stop();
}

bool SimProcess::start(const QStringList &arguments, Input input)
{
    bool started = false;
    switch (input) {
    case Input::Pipe:
        started = m_program.start(QStringLiteral(EV3_SIM_PATH), arguments);
        break;
    case Input::NullDevice:
        m_program.process().setStandardInputFile(QProcess::nullDevice());
        started = m_program.start(QStringLiteral(EV3_SIM_PATH), arguments);
        break;
    // With sh -c the first word after the script becomes $0, so the simulator's path goes there
    // and the arguments land in "$@". exec keeps the process id, so a signal sent to it reaches
    // the simulator.
    case Input::Closed:
        // The shell closes descriptor 0 before it becomes the simulator.
        started = m_program.start(QStringLiteral("/bin/sh"),
                                  QStringList{QStringLiteral("-c"),
                                              QStringLiteral("exec \"$0\" \"$@\" <&-"),
                                              QStringLiteral(EV3_SIM_PATH)}
                                      + arguments);
        break;
    }
    return started && !waitForEvent(QStringLiteral("start")).isEmpty();
}

bool SimProcess::stop()
{
    if (!m_program.isRunning())
        return true;
    // SIGTERM, as CI and a service manager end it.
    return m_program.stop();
}

QJsonObject SimProcess::control(const QString &line)
{
    m_program.writeLine(line);
    return waitForEvent(QStringLiteral("control"), {{QStringLiteral("line"), line}});
}

QJsonObject SimProcess::state()
{
    // control() leaves the cursor just past its answer, so the scan backwards meets the newest
    // state event first.
    control(QStringLiteral("state"));
    // The state event comes just before the control line's answer.
    for (int i = cursor() - 1; i >= 0; --i) {
        if (events().at(i).value(QStringLiteral("event")) == QStringLiteral("state"))
            return events().at(i);
    }
    return QJsonObject();
}
