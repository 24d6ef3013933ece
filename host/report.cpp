/*
 * Formats catalogue classes and live components, as readable text and, for components and their
 * objects, as JSON. Both forms pass an object's raw bytes through displayType, which picks the
 * value type from the object's kind, so a value is read the same way in each. The functions keep
 * no state and return text without a final newline, which lets callers join or print it as it is.
 */
#include "report.h"

#include <QJsonArray>
#include <QStringList>

namespace Report {

namespace {

// Used as a negative field width, which pads on the right. A longer name is not cut; it pushes the
// rest of its line along.
const int nameWidth = 22;

// Collects the meta entries that are present as "key=value" words, in the fixed order of the code.
// Entries of an unexpected JSON type are passed over, and an object with none gives an empty
// string, which classText tests for.
QString metaText(const CatalogueObject &object)
{
    QStringList parts;
    const TypedValue::Type type = displayType(object.kind);
    // These four are stored as hex strings of the raw value, so they are decoded and shown in the
    // object's own type. The text entries below are plain strings and are always shown as text.
    for (const char *key : {"min", "max", "default", "aux"}) {
        const QJsonValue v = object.meta.value(QLatin1String(key));
        if (v.isString()) {
            const QByteArray bytes = QByteArray::fromHex(v.toString().toLatin1());
            parts << QStringLiteral("%1=%2").arg(QLatin1String(key),
                                                 TypedValue::display(type, bytes));
        }
    }
    for (const char *key : {"text1", "text2", "text3", "text4"}) {
        const QJsonValue v = object.meta.value(QLatin1String(key));
        if (v.isString())
            parts << QStringLiteral("%1=%2").arg(
                QLatin1String(key),
                TypedValue::display(TypedValue::Type::Text, v.toString().toUtf8()));
    }
    const QJsonValue number = object.meta.value(QLatin1String("number"));
    if (number.isDouble())
        parts << QStringLiteral("number=%1").arg(number.toDouble());
    const QJsonValue list = object.meta.value(QLatin1String("list"));
    if (list.isArray()) {
        QStringList items;
        // An item that is not a string becomes an empty one, so the others keep their places in
        // the list.
        for (const QJsonValue &item : list.toArray())
            items << item.toString();
        parts << QStringLiteral("list=[%1]").arg(items.join(QLatin1Char(',')));
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace

QString kindName(quint8 kind)
{
    switch (kind) {
    case HostProtocol::KindBool:
        return QStringLiteral("bool");
    case HostProtocol::KindInt:
        return QStringLiteral("int");
    case HostProtocol::KindUInt:
        return QStringLiteral("uint");
    case HostProtocol::KindFloat:
        return QStringLiteral("float");
    case HostProtocol::KindText:
        return QStringLiteral("text");
    }
    // An unknown kind still gets a name that shows its number: 200 gives "kind200".
    return QStringLiteral("kind%1").arg(kind);
}

QString flagsText(quint8 flags)
{
    QStringList words;
    if (flags & HostProtocol::FlagInOut)
        words << QStringLiteral("in/out");
    if (flags & HostProtocol::FlagReadable)
        words << QStringLiteral("readable");
    if (flags & HostProtocol::FlagWritable)
        words << QStringLiteral("writable");
    if (flags & HostProtocol::FlagSetting)
        words << QStringLiteral("setting");
    // The hex number shows the whole byte, so bits without a word here stay visible. Without any
    // known flag only the number and a space remain.
    return QStringLiteral("0x%1 %2")
        .arg(flags, 2, 16, QLatin1Char('0'))
        .arg(words.join(QLatin1Char(',')));
}

TypedValue::Type displayType(quint8 kind)
{
    // Hex is set first and stays unless typeFor stores another type. Its result is not needed for
    // that reason.
    TypedValue::Type type = TypedValue::Type::Hex;
    TypedValue::typeFor(kind, HostProtocol::SelectValue, &type);
    return type;
}

QJsonObject objectJson(const HostProtocol::ObjectState &object)
{
    QJsonObject o{{QStringLiteral("name"), object.name},
                  {QStringLiteral("kind"), object.kind},
                  {QStringLiteral("flags"), object.flags},
                  {QStringLiteral("hex"), TypedValue::hex(object.value)}};
    // Empty bytes are a real value only for text, where they mean the empty string. For other
    // kinds "value" is left out, as it is when toJson gives null; "hex" is there in either case.
    if (!object.value.isEmpty() || object.kind == HostProtocol::KindText) {
        const QJsonValue value = TypedValue::toJson(displayType(object.kind), object.value);
        if (!value.isNull())
            o.insert(QStringLiteral("value"), value);
    }
    return o;
}

QString classText(const CatalogueClass &cls)
{
    // The class id appears in decimal and as eight hex digits: 26 gives "class 26 (0x0000001a)".
    QString text = QStringLiteral("  class %1 (0x%2) %3")
                       .arg(cls.classId)
                       .arg(cls.classId, 8, 16, QLatin1Char('0'))
                       .arg(cls.name);
    if (!cls.description.isEmpty())
        text += QStringLiteral(": ") + cls.description;
    for (const CatalogueObject &o : cls.objects) {
        // The line break leads each object line instead of ending it, so a class without objects
        // stays on one line.
        QString line = QStringLiteral("\n      %1 %2 %3")
                           .arg(o.name, -nameWidth)
                           .arg(kindName(o.kind), -5)
                           .arg(flagsText(o.flags));
        const QString meta = metaText(o);
        if (!meta.isEmpty())
            line += QStringLiteral("  ") + meta;
        text += line;
    }
    return text;
}

QString catalogueText(const Catalogue &catalogue)
{
    QStringList lines;
    lines << QStringLiteral("module %1, protocol %2: %3 classes, %4 live components")
                 .arg(catalogue.module())
                 .arg(catalogue.protocol())
                 .arg(catalogue.classes().size())
                 .arg(catalogue.live());
    for (const CatalogueClass &cls : catalogue.classes())
        lines << classText(cls);
    return lines.join(QLatin1Char('\n'));
}

QString componentText(const HostProtocol::ComponentPacket &component, const QString &label,
                      const CatalogueClass *cls)
{
    QString text = QStringLiteral("component %1 (%2) %3")
                       .arg(component.componentId)
                       .arg(label)
                       .arg(cls ? cls->name : QStringLiteral("class %1").arg(component.classId));
    for (const HostProtocol::ObjectState &o : component.objects) {
        // Empty bytes of an object without the readable flag mean that there is no value to show,
        // so the text says so. A readable object with empty bytes still goes through display().
        const QString value = (o.value.isEmpty() && !(o.flags & HostProtocol::FlagReadable))
            ? QStringLiteral("(not readable)")
            : TypedValue::display(displayType(o.kind), o.value);
        text += QStringLiteral("\n      %1 %2 %3")
                    .arg(o.name, -nameWidth)
                    .arg(kindName(o.kind), -5)
                    .arg(value);
    }
    return text;
}

QJsonObject componentJson(const HostProtocol::ComponentPacket &component, const QString &alias,
                          const CatalogueClass *cls)
{
    QJsonArray objects;
    for (const HostProtocol::ObjectState &o : component.objects)
        objects.append(objectJson(o));
    // The class id is 32 bits unsigned and might not fit the int that QJsonValue takes; a double
    // holds every such number exactly.
    QJsonObject json{{QStringLiteral("component"), component.componentId},
                     {QStringLiteral("classId"), double(component.classId)},
                     {QStringLiteral("objects"), objects}};
    // cls may be null. The component is then known by its classId alone here, and componentText
    // writes "class" and the number in place of the name.
    if (cls)
        json.insert(QStringLiteral("class"), cls->name);
    if (!alias.isEmpty())
        json.insert(QStringLiteral("alias"), alias);
    return json;
}

} // namespace Report
