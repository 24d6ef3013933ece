#pragma once

#include "catalogue.h"
#include "hostwire.h"
#include "typedvalue.h"

#include <QJsonObject>
#include <QList>
#include <QString>

class ModuleMirror;
class ModuleRoster;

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

// One item of output: its JSON fields and its readable text.
struct Item
{
    QJsonObject fields;
    QString text;
};

// A packet sent, for the trace: "-> m2 Destroy 07000000 03 ...". The
// module's name is shown once more than one module has been seen.
Item sent(const QByteArray &request, const ModuleMirror &mirror, bool showModule);

// The answer packets as they come, each with its tag.
QJsonObject okJson(quint32 tag);
QJsonObject createdJson(const HostWire::CreatedPacket &created);
// {"component", "selector", "set", "object", "hex"}, and "value" when the
// bytes read as 'shown' (not Hex).
QJsonObject valueJson(const HostWire::ValuePacket &value, TypedValue::Type shown);
QJsonObject errorJson(const HostWire::ErrorPacket &error);

// "modules": every module with its connection and its brick; 'use' is the
// module chosen with 'use', 'unintroduced' the connections without a Hello.
Item modules(const QList<ModuleMirror *> &mirrors, const ModuleMirror *use, int unintroduced);
// "components": the live components of the modules, or only the ones in
// 'only' (of the one module given).
Item components(const QList<ModuleMirror *> &mirrors, const QList<quint16> &only,
                const ModuleRoster &roster);
// The component a create made, once its Component packet came.
Item created(const ModuleMirror &mirror, quint16 id, const QString &alias, bool showModule);
// "set left power = 50"
QString setText(const QString &label, const QString &object, quint32 selector,
                const QString &literal);
// "left power = 50", "(not set)" when the module holds no value.
QString readText(const QString &label, const HostWire::ValuePacket &value, TypedValue::Type shown);
// A wait that matched: from an event, or at once from the last known value.
Item matched(const ModuleMirror &mirror, quint16 id, const QString &label, const QString &object,
             const QByteArray &value, bool fromEvent, TypedValue::Type shown,
             TypedValue::Compare op, const QString &literal);
// "left and right are both on port A".
Item sharedPort(const ModuleMirror &mirror, const QString &port, const QList<quint16> &holders,
                const ModuleRoster &roster);

} // namespace Report
