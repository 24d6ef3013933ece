#pragma once

#include "ev3.h"
#include "fakebrick.h"

#include <QMetaEnum>
#include <QStringList>
#include <QTest>
#include <QUdpSocket>

#include <functional>

namespace linktest {

inline QString stateName(Ev3::ConnectionState state)
{
    return QString::fromLatin1(QMetaEnum::fromType<Ev3::ConnectionState>().valueToKey(state));
}

// Logs every notification of a link as "<signal> <state> '<error>'", so a test
// can compare the whole sequence at once.
class Recorder : public QObject
{
public:
    explicit Recorder(Ev3 *link)
        : m_link(link)
    {
        connect(link, &Ev3::connectionStateChanged, this, [this] { record("state"); });
        connect(link, &Ev3::errorChanged, this, [this] { record("error"); });
    }
    QStringList events;

private:
    void record(const char *signal)
    {
        events << QStringLiteral("%1 %2 '%3'")
                      .arg(QLatin1String(signal), stateName(m_link->connectionState()),
                           m_link->error());
    }
    Ev3 *m_link;
};

// Collects log messages while alive; passes everything on to the previous handler.
class DebugCapture
{
public:
    DebugCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&DebugCapture::handler);
    }
    ~DebugCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList debugMessages() const { return m_debug; }
    QStringList infos() const { return m_info; }
    QStringList warnings() const { return m_warning; }
    // Warnings that start with prefix.
    QStringList warningsMatching(const QString &prefix) const
    {
        QStringList result;
        for (const QString &message : m_warning) {
            if (message.startsWith(prefix))
                result << message;
        }
        return result;
    }
    QStringList matching(const QString &prefix) const
    {
        QStringList result;
        for (const QString &message : m_debug) {
            if (message.startsWith(prefix))
                result << message;
        }
        return result;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (s_current && type == QtDebugMsg)
            s_current->m_debug << message;
        if (s_current && type == QtInfoMsg)
            s_current->m_info << message;
        if (s_current && type == QtWarningMsg)
            s_current->m_warning << message;
        if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, message);
    }
    static inline DebugCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_debug;
    QStringList m_info;
    QStringList m_warning;
};

// True when nobody holds the discovery port (our probe does not share it).
inline bool discoveryPortFree()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::Any, Ev3::DiscoveryPort, QUdpSocket::DontShareAddress);
}

// Runs action once, inside the notification, the first time the link reaches state.
inline QMetaObject::Connection onState(Ev3 *link, Ev3::ConnectionState state,
                                       std::function<void()> action)
{
    auto done = std::make_shared<bool>(false);
    return QObject::connect(link, &Ev3::connectionStateChanged, link, [=] {
        if (!*done && link->connectionState() == state) {
            *done = true;
            action();
        }
    });
}

inline bool waitForState(Ev3 &link, Ev3::ConnectionState state, int timeout = 5000)
{
    return QTest::qWaitFor([&] { return link.connectionState() == state; }, timeout);
}

// Search, beacon, connect and unlock against the brick.
inline bool bringUp(Ev3 &link, FakeBrick &brick)
{
    link.searchAndConnect();
    brick.sendBeacon();
    return waitForState(link, Ev3::Connected);
}

inline QByteArray unlockRequestFor(const QByteArray &serial)
{
    return "GET /target?sn=" + serial + " VMTP1.0\nProtocol: EV3";
}

} // namespace linktest
