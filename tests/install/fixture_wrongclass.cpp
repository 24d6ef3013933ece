// The framework's plugin IID on a class that is not the EV3 module.
#include <QObject>
#include <QtPlugin>

class OtherModule : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "zulen.Qt.zuPlugin")
};

#include "fixture_wrongclass.moc"
