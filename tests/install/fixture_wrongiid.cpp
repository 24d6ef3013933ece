// The module's class name under another plugin IID.
#include <QObject>
#include <QtPlugin>

class Ev3LegoModule : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "zulen.Qt.otherPlugin")
};

#include "fixture_wrongiid.moc"
