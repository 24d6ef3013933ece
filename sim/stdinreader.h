#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

// Reads control lines from standard input without blocking the event loop.
// The end of the input only stops the reading, never the program.
class StdinReader : public QObject
{
    Q_OBJECT
public:
    explicit StdinReader(QObject *parent = nullptr);

    // Call before anything opens a file: when the program was started with
    // standard input closed, descriptor 0 would otherwise go to the next
    // socket and be read as control input.
    static void ensureOpen();

signals:
    void lineRead(const QString &line);
    void ended();

private:
    void readAvailable();

    QSocketNotifier *m_notifier;
    QByteArray m_pending;
};
