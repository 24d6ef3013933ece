#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

// Reads command lines from standard input as they come, without blocking
// the event loop, and says when the input has ended.
class StdinReader : public QObject
{
    Q_OBJECT
public:
    explicit StdinReader(QObject *parent = nullptr);

    // When the program was started with descriptor 0 closed, the first
    // socket would take it and be read as commands: give it /dev/null first.
    static void ensureOpen();

signals:
    void lineRead(const QString &line);
    void ended();

private:
    void readAvailable();

    QSocketNotifier *m_notifier;
    QByteArray m_pending;
};
