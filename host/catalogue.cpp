/*
 * Turns the JSON of a Hello packet into a list of classes with their objects, then answers lookups
 * and bound checks on it. The raw text is first scanned for repeated keys, then handed to Qt's
 * parser, and the resulting tree is checked field by field. Results are gathered in local
 * variables and stored only after the last check, so a failed parse() leaves the previous
 * catalogue as it was. Lookups return pointers into the stored lists, which must not be used after
 * another successful parse().
 */
#include "catalogue.h"

#include "hostwire.h"

#include <QJsonDocument>
#include <QSet>
#include <QVector>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace {

// Reads the JSON string that starts at 'p' (its opening quote) as its text;
// false for one that is not well formed, which the parser refuses anyway.
bool readString(const char *&p, const char *end, QString *text)
{
    ++p;
    // 'run' marks the start of the stretch not yet copied. It is decoded in one go at a quote or
    // backslash; neither byte occurs inside a multi-byte UTF-8 character, so no character is
    // split.
    const char *run = p;
    while (p < end) {
        const char c = *p;
        if (c == '"' || c == '\\') {
            *text += QString::fromUtf8(run, int(p - run));
            ++p;
            if (c == '"')
                return true;
            // The text may end right after a backslash, with no escape letter to read.
            if (p == end)
                return false;
            const char e = *p++;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                *text += QLatin1Char(e);
                break;
            case 'b':
                *text += QLatin1Char('\b');
                break;
            case 'f':
                *text += QLatin1Char('\f');
                break;
            case 'n':
                *text += QLatin1Char('\n');
                break;
            case 'r':
                *text += QLatin1Char('\r');
                break;
            case 't':
                *text += QLatin1Char('\t');
                break;
            case 'u': {
                if (end - p < 4
                    || !std::all_of(p, p + 4, [](char h) { return isxdigit(uchar(h)); }))
                    return false;
                *text += QChar(QByteArray(p, 4).toUShort(nullptr, 16));
                p += 4;
                break;
            }
            default:
                return false;
            }
            run = p;
        } else {
            ++p;
        }
    }
    return false;
}

// Whether an object of the JSON text has a key twice. Qt 5's parser keeps
// the last value of such a key and loses the memory of the one it replaced
// when that was an array or an object with members, so a module that sends
// such Hellos would make the host grow with each one. No module writes a
// key twice: such a catalogue is refused before the parser sees it. The
// scan only follows the nesting and the strings; the parser judges the rest.
bool repeatedKey(const QByteArray &json, QString *key)
{
    // Arrays get a level too, with 'keys' left empty, so that a comma can be told to belong to an
    // array or an object.
    struct Level
    {
        bool object = false;
        QSet<QString> keys;
    };
    QVector<Level> levels;
    // True only where the next string would be a key: after '{' or after a comma directly inside
    // an object. Since it is cleared at each closing bracket, levels.last() exists whenever it is
    // true.
    bool keyDue = false;
    const char *p = json.constData();
    const char *const end = p + json.size();
    while (p < end) {
        switch (*p) {
        case '"': {
            QString text;
            // False here means "no repeat found", which passes the malformed text on to the parser
            // for a proper error.
            if (!readString(p, end, &text))
                return false;
            if (keyDue) {
                keyDue = false;
                QSet<QString> &keys = levels.last().keys;
                if (keys.contains(text)) {
                    *key = text;
                    return true;
                }
                keys.insert(text);
            }
            // readString() has already moved 'p' past the closing quote, so the step at the end of
            // the loop must be skipped.
            continue;
        }
        case '{':
        case '[':
            levels.append(Level{*p == '{', {}});
            keyDue = *p == '{';
            break;
        case '}':
        case ']':
            if (levels.isEmpty())
                return false;
            levels.removeLast();
            // Needed for an empty object, where the '{' left it true. Without this, a string after
            // a top-level "{}" would look for a level that is gone.
            keyDue = false;
            break;
        case ',':
            // In {"a":[1,2],"b":3} the first comma sits in an array and expects no key; the second
            // is back in the object, so "b" is taken as one.
            keyDue = !levels.isEmpty() && levels.last().object;
            break;
        }
        ++p;
    }
    return false;
}

// A JSON number that is a whole number within [0, max].
bool wholeNumber(const QJsonValue &value, double max, double *number)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // The negated range test also turns NaN away. 3.0 passes and 3.5 does not; on failure *number
    // keeps its old value.
    if (!(d >= 0 && d <= max) || std::floor(d) != d)
        return false;
    *number = d;
    return true;
}

} // namespace

const CatalogueObject *CatalogueClass::object(const QString &objectName) const
{
    for (const CatalogueObject &o : objects) {
        if (o.name == objectName)
            return &o;
    }
    return nullptr;
}

QStringList CatalogueClass::objectNames() const
{
    QStringList names;
    for (const CatalogueObject &o : objects)
        names << o.name;
    return names;
}

bool CatalogueObject::withinBounds(TypedValue::Type type, const QByteArray &bytes,
                                   const QString &literal, QString *error) const
{
    TypedValue::Type own = TypedValue::Type::Hex;
    double value = 0;
    // True here means there is nothing to compare, not that the value is valid: a value that gives
    // no number passes without a message.
    if (!TypedValue::typeFor(kind, HostWire::SelectValue, &own) || own == TypedValue::Type::Bool
        || type == TypedValue::Type::Bool || !TypedValue::toNumber(type, bytes, &value))
        return true;
    // A bound counts when its bytes are a number of the object's own kind.
    auto bound = [&](const char *key, double *number, QString *text) {
        const QJsonValue v = meta.value(QLatin1String(key));
        if (!v.isString())
            return false;
        const QByteArray b = QByteArray::fromHex(v.toString().toLatin1());
        // The bound is read in the object's own type and the value in the type the user gave. Both
        // become doubles, so they can be compared even when the types differ.
        if (!TypedValue::toNumber(own, b, number))
            return false;
        *text = TypedValue::display(own, b);
        return true;
    };
    double min = 0;
    double max = 0;
    QString minText;
    QString maxText;
    const bool hasMin = bound("min", &min, &minText);
    const bool hasMax = bound("max", &max, &maxText);
    // Written so that NaN falls outside every bound.
    const bool below = hasMin && !(value >= min);
    // With bounds 0 to 100, 150 fails the second test only, while NaN fails both. An absent bound
    // never objects, so its placeholder 0 has no effect.
    const bool above = hasMax && !(value <= max);
    if (!below && !above)
        return true;
    // The texts go into one arg() call, which fills the places in a single pass; a "%1" inside a
    // name or literal is not replaced again.
    if (error) {
        if (hasMin && hasMax)
            *error
                = QStringLiteral("%1 %2 is outside %3 to %4").arg(name, literal, minText, maxText);
        else if (below)
            *error = QStringLiteral("%1 %2 is below the minimum %3").arg(name, literal, minText);
        else
            *error = QStringLiteral("%1 %2 is above the maximum %3").arg(name, literal, maxText);
    }
    return false;
}

bool Catalogue::parse(const QByteArray &json, QString *error)
{
    // Returns false so that each check can report and leave in one statement; 'error' may be null.
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    // The key comes from the module and can be of any length, so the message quotes at most 40
    // characters of it.
    QString repeated;
    if (repeatedKey(json, &repeated))
        return fail(QStringLiteral("catalogue has the key \"%1\" twice in one object")
                        .arg(repeated.left(40)));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(QStringLiteral("catalogue is not JSON: %1 at offset %2")
                        .arg(parseError.errorString())
                        .arg(parseError.offset));
    if (!doc.isObject())
        return fail(QStringLiteral("catalogue is not a JSON object"));
    const QJsonObject root = doc.object();

    double number = 0;
    if (!root.value(QLatin1String("module")).isString())
        return fail(QStringLiteral("catalogue has no \"module\" name"));
    if (!root.value(QLatin1String("components")).isArray())
        return fail(QStringLiteral("catalogue has no \"components\" array"));
    // A missing "protocol" or "live" counts as 0, but one that is present and malformed fails the
    // whole catalogue.
    int protocol = 0;
    if (root.contains(QLatin1String("protocol"))) {
        if (!wholeNumber(root.value(QLatin1String("protocol")), 65535, &number))
            return fail(QStringLiteral("catalogue's \"protocol\" is not a version number"));
        protocol = int(number);
    }
    int live = 0;
    if (root.contains(QLatin1String("live"))) {
        if (!wholeNumber(root.value(QLatin1String("live")), 65535, &number))
            return fail(QStringLiteral("catalogue's \"live\" is not a count"));
        live = int(number);
    }

    const QJsonValue instance = root.value(QLatin1String("instance"));
    // Only a missing key is let through, and later becomes an empty string. An explicit null is
    // not undefined, so it is refused.
    if (!instance.isUndefined() && !instance.isString())
        return fail(QStringLiteral("catalogue's \"instance\" is not a string"));

    QVector<CatalogueClass> classes;
    const QJsonArray components = root.value(QLatin1String("components")).toArray();
    for (int i = 0; i < components.size(); ++i) {
        // An entry that is not an object becomes an empty one here and then fails for want of a
        // "classId".
        const QJsonObject c = components.at(i).toObject();
        CatalogueClass cls;
        // The limit is the largest quint32, which a double holds exactly, so the cast below loses
        // nothing.
        if (!wholeNumber(c.value(QLatin1String("classId")), 4294967295.0, &number))
            return fail(
                QStringLiteral("class %1 of the catalogue has no valid \"classId\"").arg(i));
        cls.classId = quint32(number);
        if (!c.value(QLatin1String("name")).isString())
            return fail(QStringLiteral("class %1 of the catalogue has no \"name\"").arg(i));
        cls.name = c.value(QLatin1String("name")).toString();
        cls.description = c.value(QLatin1String("description")).toString();
        const QJsonArray objects = c.value(QLatin1String("objects")).toArray();
        for (const QJsonValue &v : objects) {
            const QJsonObject o = v.toObject();
            CatalogueObject object;
            if (!o.value(QLatin1String("name")).isString())
                return fail(QStringLiteral("an object of class %1 has no \"name\"").arg(cls.name));
            object.name = o.value(QLatin1String("name")).toString();
            // Unlike the name, these three fields are lenient: a missing or out-of-range one keeps
            // its default. A size of 70000 is over the limit and stays 0.
            if (wholeNumber(o.value(QLatin1String("kind")), 255, &number))
                object.kind = quint8(number);
            if (wholeNumber(o.value(QLatin1String("size")), 65536, &number))
                object.size = int(number);
            if (wholeNumber(o.value(QLatin1String("flags")), 255, &number))
                object.flags = quint8(number);
            // Anything but an object gives an empty 'meta', and withinBounds() then finds no
            // bounds to apply.
            object.meta = o.value(QLatin1String("meta")).toObject();
            cls.objects.append(object);
        }
        classes.append(cls);
    }

    m_module = root.value(QLatin1String("module")).toString();
    m_protocol = protocol;
    m_live = live;
    m_instance = instance.toString();
    m_classes = classes;
    m_json = root;
    return true;
}

const CatalogueClass *Catalogue::findClass(quint32 classId) const
{
    // parse() does not refuse a repeated classId; the first class that has it wins.
    for (const CatalogueClass &c : m_classes) {
        if (c.classId == classId)
            return &c;
    }
    return nullptr;
}

const CatalogueClass *Catalogue::findClass(const QString &name) const
{
    // An inexact match is only remembered, since an exact one may still follow. With "Motor" and
    // "MOTOR" listed, "MOTOR" finds the second, while "motor" fits both and gives null.
    const CatalogueClass *folded = nullptr;
    int foldedCount = 0;
    for (const CatalogueClass &c : m_classes) {
        if (c.name == name)
            return &c;
        if (c.name.compare(name, Qt::CaseInsensitive) == 0) {
            folded = &c;
            ++foldedCount;
        }
    }
    return foldedCount == 1 ? folded : nullptr;
}

QStringList Catalogue::classNames() const
{
    QStringList names;
    for (const CatalogueClass &c : m_classes)
        names << c.name;
    return names;
}
