#pragma once

#include "catalogue.h"
#include "hostprotocol.h"
#include "typedvalue.h"

#include <QJsonObject>
#include <QString>

// How the catalogue, components and values are shown: as JSON fields and
// as readable text.
namespace Report {

QString kindName(quint8 kind);
QString flagsText(quint8 flags);

// The type a value of this kind is shown as: raw hex for unknown kinds.
TypedValue::Type displayType(quint8 kind);

// {"name", "kind", "flags", "hex", "value"}; no "value" when the bytes are
// empty or do not fit the kind.
QJsonObject objectJson(const HostProtocol::ObjectState &object);

QString classText(const CatalogueClass &cls);
QString catalogueText(const Catalogue &catalogue);

// 'label' is how commands may name the component ("left" or "#3").
QString componentText(const HostProtocol::ComponentPacket &component, const QString &label,
                      const CatalogueClass *cls);
QJsonObject componentJson(const HostProtocol::ComponentPacket &component, const QString &alias,
                          const CatalogueClass *cls);

} // namespace Report
