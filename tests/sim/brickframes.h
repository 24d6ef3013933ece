#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtEndian>

// What a client of ev3-sim writes and reads on its brick port.

// A direct command: header with length, counter, type and global bytes.
inline QByteArray directFrame(quint16 counter, quint8 type, int globals, const QByteArray &code)
{
    QByteArray frame(7, '\0');
    qToLittleEndian<quint16>(quint16(5 + code.size()), frame.data());
    qToLittleEndian<quint16>(counter, frame.data() + 2);
    frame[4] = char(type);
    qToLittleEndian<quint16>(quint16(globals), frame.data() + 5);
    return frame + code;
}

// Up to count bytes, waiting at most timeoutMs for them.
inline QByteArray readBytes(QTcpSocket &socket, int count, int timeoutMs = 3000)
{
    QByteArray bytes;
    QElapsedTimer clock;
    clock.start();
    while (bytes.size() < count) {
        if (socket.bytesAvailable() == 0) {
            const int left = timeoutMs - int(clock.elapsed());
            if (left <= 0 || !socket.waitForReadyRead(left))
                break;
        }
        bytes.append(socket.read(count - bytes.size()));
    }
    return bytes;
}
