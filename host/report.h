#pragma once

#include "catalogue.h"
#include "hostwire.h"
#include "typedvalue.h"

#include <QJsonObject>
#include <QString>

// How the catalogue, components and values are shown: as JSON fields and
// as readable text.
namespace Report {

QString kindName(quint8 kind);
// A whole frame as hex: length, type and payload apart, as the protocol
// page writes packets.
QString frameHex(const QByteArray &frame);
QString flagsText(quint8 flags);

// The type a value of this kind is shown as: raw hex for unknown kinds.
TypedValue::Type displayType(quint8 kind);

// {"name", "kind", "flags", "hex", "value"}; no "value" when the bytes are
// empty or do not fit the kind.
QJsonObject objectJson(const HostWire::ObjectState &object);

QString classText(const CatalogueClass &cls);
// 'name' is the host's short name for the module ("m2"), shown when not empty.
QString catalogueText(const Catalogue &catalogue, quint16 version = 1,
                      const QString &name = QString());
// What a component is: its class's component name, "the module's own
// objects" for component 0 of class 0, else "class <id>".
QString componentKind(const HostWire::ComponentPacket &component, const CatalogueClass *cls);

// 'label' is how commands may name the component ("left" or "#3").
QString componentText(const HostWire::ComponentPacket &component, const QString &label,
                      const CatalogueClass *cls);
QJsonObject componentJson(const HostWire::ComponentPacket &component, const QString &alias,
                          const CatalogueClass *cls);

} // namespace Report
