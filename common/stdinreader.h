#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

// Reads lines from standard input as they come, without blocking the event
// loop, and says when the input has ended; the end stops only the reading,
// never the program.
class StdinReader : public QObject
{
    Q_OBJECT
public:
    explicit StdinReader(QObject *parent = nullptr);

    // Call before anything opens a file. When the program was started with
    // descriptor 0 closed, the first socket would take it and be read as
    // input: give it /dev/null first.
    static void ensureOpen();

Q_SIGNALS:
    void lineRead(const QString &line);
    void ended();

private:
    void readAvailable();

    QSocketNotifier *m_notifier;
    QByteArray m_pending;
};
