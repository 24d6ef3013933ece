// What a line of log costs in the module window's console, by the kinds of
// console one could build: the console as it is (GlobalConsoleWidget), the
// same without wrapping, and a bare QPlainTextEdit with the same block
// limit and no colours (the floor). Each kind runs in a fresh process of its
// own, shown offscreen in a window of the module window's console size; the
// kinds alternate round by round, and the figures are medians over the
// rounds: the heap in use (mallinfo2) and the resident size (VmRSS) per
// line after N lines, over the console with no line, and the time per line.
// The lines are the module's own, their lengths and levels as a soak logs
// them (a warning in six).
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_console [--rounds 5] [--counts 1000,5000,10000]

#include "globalconsolewidget.h"

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>
#include <vector>

namespace {

qint64 residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

qint64 heapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A soak's module log, one disturbance's worth, over and over.
const char *const lines[] = {
    "Link state: Disconnected - Connection closed by the brick.",
    "Searching for an EV3 on UDP port 3015",
    "Broadcast from \"127.0.0.1\" on port 5555",
    "Connecting to \"127.0.0.1\" on port 5555",
    "Sending unlock message",
    "Connection confirmed",
    "No reply from the brick for 3000 ms; dropping the connection",
    "Host connection lost; reconnecting",
    "Host connected: \"127.0.0.1\" on port \"8080\"",
    "Unlock failed: \"Reject\"",
    "Link state: Connected",
    "Keeping to the brick with serial \"0016A1B2C3D4\" after the drop",
};

enum class Kind { Console, NoWrap, Plain, Cleared };

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::Console:
        return "console";
    case Kind::NoWrap:
        return "console, no wrap";
    case Kind::Plain:
        return "QPlainTextEdit, plain";
    case Kind::Cleared:
        return "console, layouts cleared";
    }
    return "";
}

// One process: the console of one kind and the figures after each count.
int runChild(Kind kind, const std::vector<int> &counts)
{
    GlobalConsoleWidget::installMessageHandler();
    // The lines go to the console only, not to this program's stderr.
    qInstallMessageHandler(nullptr);
    QWidget window;
    window.resize(900, 300);
    QPlainTextEdit *view = nullptr;
    GlobalConsoleWidget *console = nullptr;
    if (kind == Kind::Plain) {
        view = new QPlainTextEdit(&window);
        view->setReadOnly(true);
        view->setMaximumBlockCount(GlobalConsoleWidget::MaxLines);
    } else {
        console = new GlobalConsoleWidget(&window);
        if (kind == Kind::NoWrap)
            console->setLineWrapMode(QPlainTextEdit::NoWrap);
        view = console;
    }
    view->resize(900, 300);
    window.show();
    settle();
    const qint64 heap0 = heapBytes();
    const qint64 rss0 = residentKiB();

    int written = 0;
    QElapsedTimer clock;
    qint64 spent = 0;
    for (const int count : counts) {
        clock.start();
        while (written < count) {
            const QString line = QString::fromLatin1(lines[written % 12]);
            const QtMsgType type = written % 6 == 5 ? QtWarningMsg : QtDebugMsg;
            if (console)
                console->appendMessage(GlobalConsoleWidget::formatLine(type, line));
            else
                view->appendPlainText(GlobalConsoleWidget::formatLine(type, line));
            ++written;
            if (kind == Kind::Cleared && written > 200) {
                QTextBlock old
                    = view->document()->findBlockByNumber(view->document()->blockCount() - 200);
                if (old.isValid() && old.layout())
                    old.layout()->clearLayout();
            }
            // The soak's pace is a few lines a second: every line gets its
            // own pass of the event loop.
            settle();
        }
        spent += clock.nsecsElapsed();
        settle();
        std::printf("%d\t%.1f\t%.1f\t%.1f\n", count, double(heapBytes() - heap0) / count,
                    double(residentKiB() - rss0) * 1024.0 / count, spent / 1000.0 / count);
    }
    std::fflush(stdout);
    return 0;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    int rounds = 5;
    std::vector<int> counts{1000, 5000, 10000};
    QString childKind;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rounds") && i + 1 < args.size()) {
            rounds = args[++i].toInt();
        } else if (args[i] == QLatin1String("--counts") && i + 1 < args.size()) {
            counts.clear();
            for (const QString &c : args[++i].split(QLatin1Char(',')))
                counts.push_back(c.toInt());
        } else if (args[i] == QLatin1String("--child") && i + 1 < args.size()) {
            childKind = args[++i];
        }
    }
    QStringList countList;
    for (const int c : counts)
        countList << QString::number(c);
    if (!childKind.isEmpty())
        return runChild(Kind(childKind.toInt()), counts);

    const Kind kinds[] = {Kind::Console, Kind::NoWrap, Kind::Plain, Kind::Cleared};
    // [kind][count] -> samples of heap per line, resident per line, us per line
    std::vector<std::vector<std::vector<double>>> heap(4), rss(4), time(4);
    for (int k = 0; k < 4; ++k) {
        heap[k].resize(counts.size());
        rss[k].resize(counts.size());
        time[k].resize(counts.size());
    }
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 4; ++k) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--child"), QString::number(k), QStringLiteral("--counts"),
                         countList.join(QLatin1Char(','))});
            child.waitForFinished(-1);
            const QList<QByteArray> out = child.readAllStandardOutput().split('\n');
            for (const QByteArray &row : out) {
                const QList<QByteArray> f = row.split('\t');
                if (f.size() != 4)
                    continue;
                const auto at = std::find(counts.begin(), counts.end(), f[0].toInt());
                if (at == counts.end())
                    continue;
                const size_t c = size_t(at - counts.begin());
                heap[k][c].push_back(f[1].toDouble());
                rss[k][c].push_back(f[2].toDouble());
                time[k][c].push_back(f[3].toDouble());
            }
        }
    }
    std::printf("medians of %d rounds; bytes per line over the empty console, us per line\n",
                rounds);
    std::printf("%-24s %8s %14s %14s %10s\n", "console", "lines", "heap/line", "resident/line",
                "us/line");
    for (int k = 0; k < 4; ++k) {
        for (size_t c = 0; c < counts.size(); ++c)
            std::printf("%-24s %8d %14.0f %14.0f %10.1f\n", kindName(kinds[k]), counts[c],
                        median(heap[k][c]), median(rss[k][c]), median(time[k][c]));
    }
    return 0;
}
