/*
 * Cuts standard input into lines whenever the notifier reports it readable, holding a partial line
 * until its newline or the end of input.
 */
#include "stdinreader.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

StdinReader::StdinReader(QObject *parent)
    : QObject(parent)
    , m_notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &StdinReader::readAvailable);
}

void StdinReader::ensureOpen()
{
    if (fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF)
        return;
    const int fd = open("/dev/null", O_RDONLY);
    // open() takes the lowest free number, normally 0 itself here; only a higher one needs moving.
    if (fd > STDIN_FILENO) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
}

void StdinReader::readAvailable()
{
    char buffer[4096];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got <= 0) {
        // At the end of input the descriptor stays readable, so an enabled notifier would fire
        // endlessly.
        m_notifier->setEnabled(false);
        if (!m_pending.isEmpty())
            Q_EMIT lineRead(QString::fromUtf8(m_pending));
        m_pending.clear();
        Q_EMIT ended();
        return;
    }
    m_pending.append(buffer, int(got));
    int end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        Q_EMIT lineRead(QString::fromUtf8(line));
    }
}
