#pragma once

#include "objectbase.h"

// A text value (a component's name and description), exchanged with the host
// as UTF-8.
class ZUTOOLS_EXPORT StringObject : public virtual ObjectBase
{
public:
    StringObject();
    ~StringObject() override;

    bool readMeta(QByteArray &out, MetaValue selector) override;
    bool writeMeta(const QByteArray &in, MetaValue selector) override;

    QString value() const { return *valuePointer; }

    QString storage;
    QString *valuePointer = nullptr;
};
