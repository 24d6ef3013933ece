#pragma once

#include <QObject>

// Tells a window that the module's bricks changed: the ones heard, the one in
// use, the one chosen or the one kept after a drop. An object of its own, so
// that the module's meta-object stays that of its base.
class BrickNotifier : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

Q_SIGNALS:
    void bricksChanged();
};
