#pragma once

#include "jsonlineprocess.h"

#include <QJsonObject>
#include <QList>
#include <QObject>

// The ev3-sim program under test: started with arguments, its JSON event
// lines collected as they come, control lines written to its stdin.
class SimProcess : public QObject
{
    Q_OBJECT
public:
    enum class Input { Pipe, NullDevice, Closed };
    using Predicate = JsonLineProcess::Predicate;

    explicit SimProcess(QObject *parent = nullptr);
    ~SimProcess() override;

    // Starts and waits for the "start" event.
    bool start(const QStringList &arguments, Input input = Input::Pipe);
    bool stop();

    // Waits for the first event after the last one matched that satisfies
    // the predicate; an empty object on timeout.
    QJsonObject waitFor(const Predicate &predicate, int timeoutMs = 5000)
    {
        return m_program.waitFor(predicate, timeoutMs);
    }
    // Events named 'event' whose fields include all of 'fields'.
    QJsonObject waitForEvent(const QString &event, const QJsonObject &fields = QJsonObject(),
                             int timeoutMs = 5000)
    {
        return waitFor(matches(event, fields), timeoutMs);
    }
    // Writes a control line and waits for its "control" answer.
    QJsonObject control(const QString &line);
    // The brick's state as the "state" control line prints it.
    QJsonObject state();

    static Predicate matches(const QString &event, const QJsonObject &fields)
    {
        return JsonLineProcess::matches(QStringLiteral("event"), event, fields);
    }

    const QList<QJsonObject> &events() const { return m_program.lines(); }
    int cursor() const { return m_program.cursor(); }
    // Searches again from an earlier cursor position.
    void rewind(int cursor) { m_program.rewind(cursor); }
    QProcess &process() { return m_program.process(); }

private:
    JsonLineProcess m_program; // dies with the test, also when the test crashes
};
