#pragma once

#include "childprocess.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>

// A program whose standard output is a stream of lines, most of them JSON
// objects (ev3-sim's events, ev3-host's --json output): it is started, its
// lines are cut and parsed as they come and handed on as signals, control
// lines go to its standard input, and it is stopped in order. The child never
// outlives the program that started it (ChildProcess).
//
// Waiting for a line runs the event loop until the line has come, so a caller
// synchronises on what the program printed, not on time. Lines are kept for
// such waits only when asked to (setKeepLines()): a long run that only
// reacts to the signals keeps nothing.
class JsonLineProcess : public QObject
{
    Q_OBJECT
public:
    using Predicate = std::function<bool(const QJsonObject &)>;

    explicit JsonLineProcess(QObject *parent = nullptr);
    ~JsonLineProcess() override; // kills what still runs

    // Before start(). The child's standard error goes to ours unless the
    // channels are set otherwise on process().
    void setEnvironment(const QProcessEnvironment &environment);
    void setDeathSignal(int signal) { m_process.setDeathSignal(signal); }
    // A line that asks the program to end (ev3-sim's "quit"); without one,
    // stop() sends SIGTERM.
    void setQuitLine(const QByteArray &line) { m_quitLine = line; }
    void setKeepLines(bool keep) { m_keepLines = keep; }

    // Starts the program and waits until it runs; false, with errorString(),
    // when it cannot be started.
    bool start(const QString &program, const QStringList &arguments, int timeoutMs = 5000);
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    qint64 processId() const { return m_process.processId(); }
    QString errorString() const { return m_process.errorString(); }

    // Writes one line (a newline is added) to the program's standard input.
    void writeLine(const QByteArray &line);
    void writeLine(const QString &line) { writeLine(line.toUtf8()); }
    void closeInput() { m_process.closeWriteChannel(); }

    // Asks the program to end (its quit line or SIGTERM) and waits; kills it
    // after timeoutMs. True when it ended of its own accord with exit code 0.
    bool stop(int timeoutMs = 5000);
    // Waits for the program to end on its own: its exit code, or -1 when it
    // crashed or did not end within timeoutMs.
    int waitForExit(int timeoutMs);

    // The JSON lines kept so far (setKeepLines(true)), and a cursor into
    // them: waitFor() searches from the cursor and moves it past the line it
    // returns.
    const QList<QJsonObject> &lines() const { return m_lines; }
    int cursor() const { return m_cursor; }
    void rewind(int cursor) { m_cursor = qBound(0, cursor, m_lines.size()); }
    // The first kept line from the cursor on that satisfies the predicate,
    // waiting for it up to timeoutMs while the event loop runs; an empty
    // object on timeout or when the program ended without printing it.
    QJsonObject waitFor(const Predicate &predicate, int timeoutMs = 5000);
    // Runs the event loop until done() holds, asking again after every line
    // the program prints; false after timeoutMs or when the program ended
    // before it held.
    bool waitUntil(const std::function<bool()> &done, int timeoutMs = 5000);

    // Lines whose 'key' is 'value' and whose fields include all of 'fields':
    // matches("event", "unlock", {{"result", "accepted"}}).
    static Predicate matches(const QString &key, const QString &value,
                             const QJsonObject &fields = QJsonObject());

    ChildProcess &process() { return m_process; }

Q_SIGNALS:
    // Every line as printed, without its newline; a JSON object also comes
    // as jsonLineRead() right after.
    void lineRead(const QByteArray &line);
    void jsonLineRead(const QJsonObject &object);
    void finished(int exitCode, QProcess::ExitStatus status);

private:
    void readOutput();
    void takeLine(const QByteArray &line);

    ChildProcess m_process;
    QByteArray m_pending;
    QByteArray m_quitLine;
    bool m_keepLines = false;
    QList<QJsonObject> m_lines;
    int m_cursor = 0;
};
