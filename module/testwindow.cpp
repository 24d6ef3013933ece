// ev3-testwindow: the module in the plain test window (a "Connect" button over
// the console), for host "127.0.0.1", port "8080", as the standalone program.

#include "globalconsolewidget.h"
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Before the window: its constructor already asks the module to connect,
    // and that line belongs in the console too.
    GlobalConsoleWidget::installMessageHandler();
    MainWindow window(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    window.setWindowTitle(QStringLiteral("Ev3LegoModule test window"));
    window.resize(640, 480);
    window.show();
    return app.exec();
}
