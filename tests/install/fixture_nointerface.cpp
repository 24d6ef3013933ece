// Right IID and class name, but the instance does not answer the module
// interface id.
#include <QObject>
#include <QtPlugin>

class Ev3LegoModule : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "zulen.Qt.zuPlugin")
};

#include "fixture_nointerface.moc"
