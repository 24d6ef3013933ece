#pragma once

#include "jsonlineprocess.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>

#include <functional>

// The ev3-host program under test: started with arguments, its stdout
// collected as it comes (JSON lines with --json, text otherwise), command
// lines written to its stdin.
class HostProcess : public QObject
{
    Q_OBJECT
public:
    explicit HostProcess(QObject *parent = nullptr);
    ~HostProcess() override;

    // Starts and waits for the "listening" line (JSON or text), whose port
    // port() then gives.
    bool start(const QStringList &arguments);
    quint16 port() const { return m_port; }

    void send(const QString &line);
    void closeInput() { m_program.closeInput(); }
    // The exit code, or -1 when it did not end in time or crashed.
    int waitForExit(int timeoutMs = 10000) { return m_program.waitForExit(timeoutMs); }
    QProcess &process() { return m_program.process(); }

    using Predicate = std::function<bool(const QJsonObject &)>;
    // The first JSON line after the last one matched whose "type" is 'type'
    // and whose fields include 'fields'; an empty object on timeout.
    QJsonObject waitFor(const QString &type, const QJsonObject &fields = QJsonObject(),
                        int timeoutMs = 5000);
    QJsonObject waitFor(const Predicate &predicate, int timeoutMs = 5000);
    // The "result" line of a command.
    QJsonObject result(const QString &command, int timeoutMs = 5000);
    // Waits until the text output holds 'text'.
    bool waitForText(const QString &text, int timeoutMs = 5000);

    const QList<QJsonObject> &lines() const { return m_program.lines(); }
    const QString &text() const { return m_text; }
    int cursor() const { return m_program.cursor(); }
    void rewind(int cursor) { m_program.rewind(cursor); }

private:
    JsonLineProcess m_program; // dies with the test, also when the test crashes
    QString m_text;
    quint16 m_port = 0;
};
