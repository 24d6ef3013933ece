#pragma once

#include "zutools_global.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QVector>

class QTimer;

// A read-only console that shows the process's Qt log, one line per message:
// a time stamp, then the message text exactly as the debug stream made it.
// Warnings are drawn in amber, critical and fatal messages in red, each as
// dark as the background needs to keep it readable.
//
// The first console (or an explicit installMessageHandler()) installs one
// message handler for the whole process; it hands every message on to the
// handler that was there before, so stderr still gets every line. Every
// console shows every message, also those logged shortly before it was built
// (the last HistoryLines are kept), and also those logged on other threads:
// they reach the console as queued calls on its own thread.
//
// The console follows the newest line unless the reader has scrolled away
// from it, also across a change of its size (a window maximised and restored);
// scrolling back to the end, End or Ctrl+End follows again.
class ZUTOOLS_EXPORT GlobalConsoleWidget : public QPlainTextEdit
{
    Q_OBJECT

public:
    // Lines a console keeps; older ones scroll out.
    static constexpr int MaxLines = 5000;
    // Lines of log the process keeps for consoles built later.
    static constexpr int HistoryLines = 500;
    // Lines arriving faster than this are shown in batches, so that a chatty
    // log cannot keep the event loop busy with repaints.
    static constexpr int MinFlushInterval = 50; // ms

    explicit GlobalConsoleWidget(QWidget *parent = nullptr);
    ~GlobalConsoleWidget() override;

    // Installs the process's handler if it is not installed yet; idempotent
    // and thread-safe. A program calls it early so that its first messages
    // reach consoles built later.
    static void installMessageHandler();

    // Shows one line as it stands (no time stamp added).
    void appendMessage(const QString &message);

    // Whether new lines scroll into view as they come.
    bool isFollowing() const { return m_following; }

    // The line shown for a message: time stamp, a level tag for anything
    // above debug, then the message as it stands.
    static QString formatLine(QtMsgType type, const QString &message);
    // The colour a line of that level is drawn in, on palette's base.
    static QColor levelColour(QtMsgType type, const QPalette &palette);

public Q_SLOTS:
    // Shows the newest line and follows the new ones again.
    void scrollToEnd();

Q_SIGNALS:
    // Lines of the log were added to the console (on the console's thread).
    void linesShown(int count);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    friend class ConsoleHub;

    struct Line
    {
        QtMsgType type = QtDebugMsg;
        QString text;
    };

    // Runs on the console's thread; takes what the handler queued.
    void flushPending();
    // Appends the lines, each run of one colour at once.
    void showLines(const QVector<Line> &lines);
    void noteScrolled();
    void keepFollowing();

    // Guarded by the hub's mutex.
    QVector<Line> m_pending;
    bool m_flushQueued = false;

    // Console thread only.
    QTimer *m_flushTimer = nullptr;
    QElapsedTimer m_sinceFlush;
    bool m_following = true;
};
