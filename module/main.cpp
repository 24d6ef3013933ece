#include "ev3legomodule.h"
#include "zuwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Deliberately never deleted: the link it owns must outlive every component.
    auto *module = new Ev3LegoModule(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    zuWindow window(module);
    window.show();
    return app.exec();
}
