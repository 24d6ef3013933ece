/*
 * Builds what the host says about modules, components, requests and their answers, in most cases
 * as an Item that pairs JSON fields with readable text made from the same values. Small helpers
 * for kinds, flags and display types feed the object, class and component forms, and the lists of
 * modules and components are put together from those. Nothing is printed and no state is kept
 * between calls: the mirrors and the roster are only read, so the result shows them as they are at
 * the moment of the call.
 */
#include "report.h"

#include "moduleconnection.h"
#include "modulemirror.h"
#include "moduleroster.h"
#include "suggest.h"

#include <QJsonArray>
#include <QStringList>

#include <cmath>

namespace Report {

namespace {

// The column for object names. It is passed to arg() negated, which pads on the right; a longer
// name is not cut but pushes the rest of its line over.
const int nameWidth = 22;

// The extras of a catalogue object as "key=value" words on one line. A key that is missing, or has
// another JSON type than expected, is passed over, so an object without extras gives an empty
// string and its caller adds nothing.
QString metaText(const CatalogueObject &object)
{
    QStringList parts;
    const TypedValue::Type type = displayType(object.kind);
    // These come as hex strings and are decoded by the object's own kind: "0a000000" becomes the
    // four bytes 0a 00 00 00, which are then shown the way a value of that object would be.
    for (const char *key : {"min", "max", "default", "aux"}) {
        const QJsonValue v = object.meta.value(QLatin1String(key));
        if (v.isString()) {
            const QByteArray bytes = QByteArray::fromHex(v.toString().toLatin1());
            parts << QStringLiteral("%1=%2").arg(QLatin1String(key),
                                                 TypedValue::display(type, bytes));
        }
    }
    // These are plain text and not hex, whatever the kind of the object, so they go through the
    // Text display as UTF-8 bytes.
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

// Splits a frame into its length field, its type byte and its payload, with a space between them.
// A frame without payload leaves the last part empty, and trimmed() then takes off the space
// before it.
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
    // A kind without a word above is still told apart by its number.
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
    // The number comes first, always with two hex digits at least, so that bits without a word
    // here can still be seen.
    return QStringLiteral("0x%1 %2")
        .arg(flags, 2, 16, QLatin1Char('0'))
        .arg(words.join(QLatin1Char(',')));
}

TypedValue::Type displayType(quint8 kind)
{
    // The result of typeFor is not looked at: Hex is set first so that a kind for which it sets no
    // type is shown as raw bytes.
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
    // Empty bytes mean that there is no value to show, except for text, where they are the empty
    // string. The "hex" field is there in both cases, so a reader of the JSON must be ready for
    // "value" to be missing.
    if (!object.value.isEmpty() || object.kind == HostWire::KindText) {
        const QJsonValue value = TypedValue::toJson(displayType(object.kind), object.value);
        if (!value.isNull())
            o.insert(QStringLiteral("value"), value);
    }
    return o;
}

// The class id is given in decimal and as eight hex digits: 255 reads "255 (0x000000ff)". The name
// goes in with the last arg(), so a "%1" within it is not taken for a placeholder; the description
// is appended for the same effect.
QString classText(const CatalogueClass &cls)
{
    QString text = QStringLiteral("  class %1 (0x%2) %3")
                       .arg(cls.classId)
                       .arg(cls.classId, 8, 16, QLatin1Char('0'))
                       .arg(cls.name);
    if (!cls.description.isEmpty())
        text += QStringLiteral(": ") + cls.description;
    for (const CatalogueObject &o : cls.objects) {
        // The kind is padded to 5 characters, the length of "float", the longest of the known kind
        // names, so that the flags line up.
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
    // A version 2 module with live() at 4 shows "3 live components and its own objects"; a version
    // 1 module with the same count shows 4. As ownObjects needs a count above 0, the subtraction
    // cannot give -1.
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

// The catalogue's name goes first. Without a class, component 0 with class id 0 is the module
// itself; for others the bare class id is all there is to show.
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
        // Both conditions are needed: an empty value of a readable object may be a real one, such
        // as an empty text, and goes to the usual display.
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
    // The class id goes in as a double, which holds every 32-bit number exactly, where an int
    // would turn the upper half negative.
    QJsonObject json{{QStringLiteral("component"), component.componentId},
                     {QStringLiteral("classId"), double(component.classId)},
                     {QStringLiteral("objects"), objects}};
    // For a class the catalogue does not know, "class" is left out and only "classId" tells what
    // it is.
    if (cls)
        json.insert(QStringLiteral("class"), cls->name);
    else if (component.componentId == HostWire::ModuleComponentId && component.classId == 0)
        json.insert(QStringLiteral("class"), QStringLiteral("module"));
    if (!alias.isEmpty())
        json.insert(QStringLiteral("alias"), alias);
    return json;
}

// The request must be a whole frame: its type is the byte right behind the length field, and at()
// does not allow an index past the end. The JSON names the module every time, the readable line
// only with showModule.
Item sent(const QByteArray &request, const ModuleMirror &mirror, bool showModule)
{
    const quint8 type = quint8(request.at(HostWire::LengthSize));
    return {{{QStringLiteral("packet"), HostWire::packetTypeName(type)},
             {QStringLiteral("hex"), TypedValue::hex(request)},
             {QStringLiteral("module"), mirror.name()}},
            QStringLiteral("-> %1%2 %3")
                .arg(showModule ? mirror.name() + QLatin1Char(' ') : QString(),
                     HostWire::packetTypeName(type), frameHex(request))};
}

QJsonObject okJson(quint32 tag)
{
    // Tags are unsigned 32-bit numbers; as a double, even 4294967295 keeps its exact value in the
    // JSON.
    return {{QStringLiteral("tag"), double(tag)}};
}

QJsonObject createdJson(const HostWire::CreatedPacket &created)
{
    return {{QStringLiteral("tag"), double(created.tag)},
            {QStringLiteral("component"), created.componentId},
            {QStringLiteral("classId"), double(created.classId)}};
}

QJsonObject valueJson(const HostWire::ValuePacket &value, TypedValue::Type shown)
{
    QJsonObject fields{{QStringLiteral("component"), value.componentId},
                       {QStringLiteral("selector"), HostWire::selectorName(value.selector)},
                       {QStringLiteral("set"), value.set},
                       {QStringLiteral("object"), value.object},
                       {QStringLiteral("hex"), TypedValue::hex(value.bytes)}};
    // Shown as Hex, the value would only repeat the "hex" field. A type that has no JSON form for
    // these bytes gives null and is left out too.
    if (shown != TypedValue::Type::Hex) {
        const QJsonValue v = TypedValue::toJson(shown, value.bytes);
        if (!v.isNull())
            fields.insert(QStringLiteral("value"), v);
    }
    return fields;
}

QJsonObject errorJson(const HostWire::ErrorPacket &error)
{
    return {{QStringLiteral("code"), error.code}, {QStringLiteral("text"), error.text}};
}

namespace {

QString plural(int count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

// One module for the list, with both forms filled side by side. They differ on purpose in places:
// the JSON keeps its basic fields for a module that is away, while the line leaves out what has
// nothing to say.
Item moduleEntry(const ModuleMirror &mirror, bool inUse)
{
    QJsonObject entry{{QStringLiteral("name"), mirror.name()},
                      {QStringLiteral("connected"), mirror.isConnected()},
                      {QStringLiteral("ready"), mirror.isReady()},
                      {QStringLiteral("module"), mirror.catalogue().module()},
                      {QStringLiteral("version"), mirror.version()},
                      {QStringLiteral("use"), inUse}};
    // connection() is followed only while the module is connected, here and for "peer" below; keep
    // that check in front of it.
    QString line = QStringLiteral("%1 %2").arg(
        mirror.name(),
        mirror.isConnected() ? QStringLiteral("connected from %1").arg(mirror.connection()->peer())
                             : QStringLiteral("not connected"));
    if (mirror.isConnected())
        entry.insert(QStringLiteral("peer"), mirror.connection()->peer());
    line += QStringLiteral(": %1, protocol %2")
                .arg(mirror.catalogue().module())
                .arg(mirror.version());
    // A version 1 module has no instance id, and then neither form mentions one.
    if (!mirror.instance().isEmpty()) {
        entry.insert(QStringLiteral("instance"), mirror.instance());
        line += QStringLiteral(", instance ") + mirror.instance();
    }
    // The brick as the module's own objects describe it, where it has them.
    QStringList brick;
    // The pointer is null when the module has no such object. The kind is checked as well, since
    // the bytes are about to be read as UTF-8 text.
    const HostWire::ObjectState *state
        = mirror.liveObject(HostWire::ModuleComponentId, QStringLiteral("brickState"));
    if (state && state->kind == HostWire::KindText) {
        const QString text = QString::fromUtf8(state->value);
        entry.insert(QStringLiteral("brickState"), text);
        brick << QStringLiteral("brick %1").arg(text);
    }
    // A number the module may tell about its brick: the object's name, which is also its JSON key,
    // the wording for the line, and the digits behind the point.
    struct Figure
    {
        const char *object;
        const char *format;
        int decimals;
    };
    // A battery of 7.456 reads "battery 7.46 V" and a batteryLevel of 87 reads "87 %". The lone
    // "%" in that format stays, as arg() replaces only a "%" followed by a digit. The JSON gets
    // the number unrounded.
    for (const Figure &figure :
         {Figure{"battery", "battery %1 V", 2}, Figure{"batteryLevel", "%1 %", 0},
          Figure{"roundTrip", "round trip %1 ms", 1}}) {
        const HostWire::ObjectState *o
            = mirror.liveObject(HostWire::ModuleComponentId, QLatin1String(figure.object));
        double value = 0;
        // NaN stands for "not known" (0 for a module of before), and has no
        // JSON form.
        if (!o || !TypedValue::toNumber(displayType(o->kind), o->value, &value)
            || !std::isfinite(value))
            continue;
        entry.insert(QLatin1String(figure.object), value);
        // Zero is kept in the JSON but not put on the line. The test is made before rounding, so a
        // roundTrip of 0.04 still reads "round trip 0.0 ms".
        if (value != 0)
            brick << QString(QLatin1String(figure.format))
                         .arg(QString::number(value, 'f', figure.decimals));
    }
    // A module that is away has a brick of its own still, but what it last
    // said of it may be old news.
    if (!brick.isEmpty())
        line
            += (mirror.isConnected() ? QStringLiteral("; ") : QStringLiteral("; when last heard: "))
            + brick.join(QStringLiteral(", "));
    if (inUse)
        line += QStringLiteral(" (in use)");
    return {entry, line};
}

} // namespace

// The module in use is found by comparing pointers, so a null 'use' marks none.
Item modules(const QList<ModuleMirror *> &mirrors, const ModuleMirror *use, int unintroduced)
{
    QJsonArray list;
    QStringList lines;
    for (const ModuleMirror *mirror : mirrors) {
        const Item entry = moduleEntry(*mirror, mirror == use);
        list.append(entry.fields);
        lines << entry.text;
    }
    // This must come before the line about unintroduced connections, which would make the list
    // non-empty. With no module and two such connections both lines appear, the second as "(2
    // connections not introduced yet)".
    if (lines.isEmpty())
        lines << QStringLiteral("no module has said Hello yet");
    if (unintroduced > 0)
        lines << QStringLiteral("(%1 not introduced yet)")
                     .arg(plural(unintroduced, "connection", "connections"));
    return {{{QStringLiteral("modules"), list}, {QStringLiteral("unintroduced"), unintroduced}},
            lines.join(QLatin1Char('\n'))};
}

// An empty 'only' stands for every component of each mirror. Otherwise the same ids are looked up
// in each mirror without a check, so the caller passes ids that are known there.
Item components(const QList<ModuleMirror *> &mirrors, const QList<quint16> &only,
                const ModuleRoster &roster)
{
    QJsonArray list;
    QStringList lines;
    // Ends up true only if there is a mirror at all and each one is connected; a single module
    // that is away makes it false for the whole answer.
    bool connected = !mirrors.isEmpty();
    for (const ModuleMirror *mirror : mirrors) {
        connected = connected && mirror->isConnected();
        const QList<quint16> ids = only.isEmpty() ? mirror->components().keys() : only;
        for (quint16 id : ids) {
            const HostWire::ComponentPacket &c = mirror->components()[id];
            QJsonObject json = componentJson(c, mirror->aliasOf(id), mirror->classOf(id));
            json.insert(QStringLiteral("module"), mirror->name());
            list.append(json);
            lines << componentText(c, roster.label(mirror, id), mirror->classOf(id));
        }
        // Among several modules each one that is away gets its own note, right after its
        // components, since the others' values are current. For one module or none the note at the
        // end does instead.
        if (mirrors.size() > 1 && !mirror->isConnected())
            lines << QStringLiteral("(%1 is not connected: the values are the last ones it sent)")
                         .arg(mirror->name());
    }
    if (lines.isEmpty())
        lines << QStringLiteral("no live components");
    // With no mirrors at all, 'connected' started out false, so this line follows "no live
    // components".
    if (mirrors.size() <= 1 && !connected)
        lines << QStringLiteral("(no module connected: the values are the last ones it sent)");
    return {{{QStringLiteral("components"), list}, {QStringLiteral("connected"), connected}},
            lines.join(QLatin1Char('\n'))};
}

Item created(const ModuleMirror &mirror, quint16 id, const QString &alias, bool showModule)
{
    // value() gives a default component when the mirror does not hold the id, so the message can
    // be built even then.
    const HostWire::ComponentPacket &component = mirror.components().value(id);
    const CatalogueClass *cls = mirror.classOf(id);
    QJsonObject fields{{QStringLiteral("module"), mirror.name()}};
    fields.insert(QStringLiteral("component"), id);
    fields.insert(QStringLiteral("classId"), double(component.classId));
    if (cls)
        fields.insert(QStringLiteral("class"), cls->name);
    if (!alias.isEmpty())
        fields.insert(QStringLiteral("alias"), alias);
    // With showModule, component 5 of m2 reads "m2.#5", otherwise just "5". The class name gives
    // way to the class id when the catalogue does not have it.
    QString text = QStringLiteral("created component %1 (%2)")
                       .arg(showModule ? QStringLiteral("%1.#%2").arg(mirror.name()).arg(id)
                                       : QString::number(id))
                       .arg(cls ? cls->name : QString::number(component.classId));
    if (!alias.isEmpty())
        text += QStringLiteral(" as ") + alias;
    return {fields, text};
}

namespace {

// "power", or "power:min" for a selector other than the value.
QString objectSelector(const QString &object, quint32 selector)
{
    return object
        + (selector == HostWire::SelectValue ? QString()
                                             : QLatin1Char(':') + HostWire::selectorName(selector));
}

} // namespace

QString setText(const QString &label, const QString &object, quint32 selector,
                const QString &literal)
{
    // The strings go in with one arg() call, which replaces all places in a single pass: a literal
    // such as "%1" that the user typed stays as it is.
    return QStringLiteral("set %1 %2 = %3").arg(label, objectSelector(object, selector), literal);
}

// The bytes are shown even when the value is not set; the note behind them tells the two cases
// apart.
QString readText(const QString &label, const HostWire::ValuePacket &value, TypedValue::Type shown)
{
    QString text = QStringLiteral("%1 %2 = %3")
                       .arg(label, objectSelector(value.object, value.selector),
                            TypedValue::display(shown, value.bytes));
    if (!value.set)
        text += QStringLiteral(" (not set)");
    return text;
}

// Tells that a value met a condition. 'fromEvent' chooses between "matched:" and "matched at
// once:", and goes into the JSON as "event", so a reader need not parse the text.
Item matched(const ModuleMirror &mirror, quint16 id, const QString &label, const QString &object,
             const QByteArray &value, bool fromEvent, TypedValue::Type shown,
             TypedValue::Compare op, const QString &literal)
{
    QJsonObject fields{{QStringLiteral("module"), mirror.name()},
                       {QStringLiteral("component"), id},
                       {QStringLiteral("object"), object},
                       {QStringLiteral("hex"), TypedValue::hex(value)},
                       {QStringLiteral("event"), fromEvent}};
    const QJsonValue v = TypedValue::toJson(shown, value);
    if (!v.isNull() && shown != TypedValue::Type::Hex)
        fields.insert(QStringLiteral("value"), v);
    QString text
        = QStringLiteral("%1 %2 %3 = %4")
              .arg(fromEvent ? QStringLiteral("matched:") : QStringLiteral("matched at once:"),
                   label, object, TypedValue::display(shown, value));
    // With Any there was nothing to compare with, so no operator and literal are shown.
    if (op != TypedValue::Compare::Any)
        text += QStringLiteral(" (%1 %2)").arg(TypedValue::compareName(op), literal);
    return {fields, text};
}

// Several components of one module that hold the same port. The wording needs two holders or more:
// two are "both on output port A", three are "all on" it. The labels come from the roster, so they
// carry the module's name once several modules have been seen; the JSON lists the plain component
// ids.
Item sharedPort(const ModuleMirror &mirror, const QString &port, const QList<quint16> &holders,
                const ModuleRoster &roster)
{
    QStringList labels;
    QJsonArray ids;
    for (quint16 holder : holders) {
        labels << roster.label(&mirror, holder);
        ids.append(holder);
    }
    const QString message
        = QStringLiteral("%1 are %2 on %3")
              .arg(Suggest::joinAnd(labels),
                   holders.size() == 2 ? QStringLiteral("both") : QStringLiteral("all"), port);
    // Not a "warning": those say the module sent something wrong.
    return {{{QStringLiteral("message"), message},
             {QStringLiteral("module"), mirror.name()},
             {QStringLiteral("port"), port},
             {QStringLiteral("components"), ids}},
            QStringLiteral("warning: ") + message};
}

} // namespace Report
