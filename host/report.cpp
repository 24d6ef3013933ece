#include "report.h"

#include <QJsonArray>
#include <QStringList>

namespace Report {

namespace {

const int nameWidth = 22;

QString metaText(const CatalogueObject &object)
{
    QStringList parts;
    const TypedValue::Type type = displayType(object.kind);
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
        for (const QJsonValue &item : list.toArray())
            items << item.toString();
        parts << QStringLiteral("list=[%1]").arg(items.join(QLatin1Char(',')));
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace

QString frameHex(const QByteArray &frame)
{
    return QStringLiteral("%1 %2 %3")
        .arg(TypedValue::hex(frame.left(HostWire::LengthSize)),
             TypedValue::hex(frame.mid(HostWire::LengthSize, 1)),
             TypedValue::hex(frame.mid(HostWire::LengthSize + 1)))
        .trimmed();
}

QString kindName(quint8 kind)
{
    switch (kind) {
    case HostWire::KindBool:
        return QStringLiteral("bool");
    case HostWire::KindInt:
        return QStringLiteral("int");
    case HostWire::KindUInt:
        return QStringLiteral("uint");
    case HostWire::KindFloat:
        return QStringLiteral("float");
    case HostWire::KindText:
        return QStringLiteral("text");
    }
    return QStringLiteral("kind%1").arg(kind);
}

QString flagsText(quint8 flags)
{
    QStringList words;
    if (flags & HostWire::FlagInOut)
        words << QStringLiteral("in/out");
    if (flags & HostWire::FlagReadable)
        words << QStringLiteral("readable");
    if (flags & HostWire::FlagWritable)
        words << QStringLiteral("writable");
    if (flags & HostWire::FlagSetting)
        words << QStringLiteral("setting");
    return QStringLiteral("0x%1 %2")
        .arg(flags, 2, 16, QLatin1Char('0'))
        .arg(words.join(QLatin1Char(',')));
}

TypedValue::Type displayType(quint8 kind)
{
    TypedValue::Type type = TypedValue::Type::Hex;
    TypedValue::typeFor(kind, HostWire::SelectValue, &type);
    return type;
}

QJsonObject objectJson(const HostWire::ObjectState &object)
{
    QJsonObject o{{QStringLiteral("name"), object.name},
                  {QStringLiteral("kind"), object.kind},
                  {QStringLiteral("flags"), object.flags},
                  {QStringLiteral("hex"), TypedValue::hex(object.value)}};
    if (!object.value.isEmpty() || object.kind == HostWire::KindText) {
        const QJsonValue value = TypedValue::toJson(displayType(object.kind), object.value);
        if (!value.isNull())
            o.insert(QStringLiteral("value"), value);
    }
    return o;
}

QString classText(const CatalogueClass &cls)
{
    QString text = QStringLiteral("  class %1 (0x%2) %3")
                       .arg(cls.classId)
                       .arg(cls.classId, 8, 16, QLatin1Char('0'))
                       .arg(cls.name);
    if (!cls.description.isEmpty())
        text += QStringLiteral(": ") + cls.description;
    for (const CatalogueObject &o : cls.objects) {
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

QString catalogueText(const Catalogue &catalogue, quint16 version, const QString &name)
{
    QStringList lines;
    // From version 2 on, the count holds the module's own component 0.
    const bool ownObjects = version >= 2 && catalogue.live() > 0;
    lines << QStringLiteral("module %1%2, protocol %3: %4 classes, %5 live components%6")
                 .arg(catalogue.module(),
                      name.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(name))
                 .arg(catalogue.protocol())
                 .arg(catalogue.classes().size())
                 .arg(catalogue.live() - (ownObjects ? 1 : 0))
                 .arg(ownObjects ? QStringLiteral(" and its own objects") : QString());
    for (const CatalogueClass &cls : catalogue.classes())
        lines << classText(cls);
    return lines.join(QLatin1Char('\n'));
}

QString componentKind(const HostWire::ComponentPacket &component, const CatalogueClass *cls)
{
    if (cls)
        return cls->name;
    if (component.componentId == HostWire::ModuleComponentId && component.classId == 0)
        return QStringLiteral("the module's own objects");
    return QStringLiteral("class %1").arg(component.classId);
}

QString componentText(const HostWire::ComponentPacket &component, const QString &label,
                      const CatalogueClass *cls)
{
    QString text = QStringLiteral("component %1 (%2) %3")
                       .arg(component.componentId)
                       .arg(label)
                       .arg(componentKind(component, cls));
    for (const HostWire::ObjectState &o : component.objects) {
        const QString value = (o.value.isEmpty() && !(o.flags & HostWire::FlagReadable))
            ? QStringLiteral("(not readable)")
            : TypedValue::display(displayType(o.kind), o.value);
        text += QStringLiteral("\n      %1 %2 %3")
                    .arg(o.name, -nameWidth)
                    .arg(kindName(o.kind), -5)
                    .arg(value);
    }
    return text;
}

QJsonObject componentJson(const HostWire::ComponentPacket &component, const QString &alias,
                          const CatalogueClass *cls)
{
    QJsonArray objects;
    for (const HostWire::ObjectState &o : component.objects)
        objects.append(objectJson(o));
    QJsonObject json{{QStringLiteral("component"), component.componentId},
                     {QStringLiteral("classId"), double(component.classId)},
                     {QStringLiteral("objects"), objects}};
    if (cls)
        json.insert(QStringLiteral("class"), cls->name);
    else if (component.componentId == HostWire::ModuleComponentId && component.classId == 0)
        json.insert(QStringLiteral("class"), QStringLiteral("module"));
    if (!alias.isEmpty())
        json.insert(QStringLiteral("alias"), alias);
    return json;
}

} // namespace Report
