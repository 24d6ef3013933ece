#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>

#include "../support/childprocess.h"

#include <functional>

// The ev3-sim program under test: started with arguments, its JSON event
// lines collected as they come, control lines written to its stdin.
class SimProcess : public QObject
{
    Q_OBJECT
public:
    enum class Input { Pipe, NullDevice, Closed };

    explicit SimProcess(QObject *parent = nullptr);
    ~SimProcess() override;

    // Starts and waits for the "start" event.
    bool start(const QStringList &arguments, Input input = Input::Pipe);
    bool stop();

    using Predicate = std::function<bool(const QJsonObject &)>;

    // Waits for the first event after the last one matched that satisfies
    // the predicate; an empty object on timeout.
    QJsonObject waitFor(const Predicate &predicate, int timeoutMs = 5000);
    // Events named 'event' whose fields include all of 'fields'.
    QJsonObject waitForEvent(const QString &event, const QJsonObject &fields = QJsonObject(),
                             int timeoutMs = 5000);
    // Writes a control line and waits for its "control" answer.
    QJsonObject control(const QString &line);
    // The brick's state as the "state" control line prints it.
    QJsonObject state();

    static Predicate matches(const QString &event, const QJsonObject &fields);

    const QList<QJsonObject> &events() const { return m_events; }
    int cursor() const { return m_cursor; }
    // Searches again from an earlier cursor position.
    void rewind(int cursor) { m_cursor = cursor; }
    QProcess &process() { return m_process; }

private:
    void readLines();

    ChildProcess m_process; // dies with the test, also when the test crashes
    QByteArray m_pending;
    QList<QJsonObject> m_events;
    int m_cursor = 0;
};
