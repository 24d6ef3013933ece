/*
 * Exchanges a text with the host as UTF-8 through valuePointer, which starts out at the object's
 * own storage.
 */
#include "stringobject.h"

StringObject::StringObject()
{
    valuePointer = &storage;
    valueSize = 0;
    valueKind = KindText;
}

StringObject::~StringObject() = default;

bool StringObject::readMeta(QByteArray &out, MetaValue selector)
{
    if (!testExtFlag(selector))
        return false;
    if (selector == Value) {
        // Names and descriptions are always readable by the host.
        if (valuePointer)
            out.append(valuePointer->toUtf8());
        return true;
    }
    return readCommonMeta(out, selector);
}

bool StringObject::writeMeta(const QByteArray &in, MetaValue selector)
{
    // Sets the marker that readMeta() demands before it answers for this selector.
    setExtFlag(selector);
    if (selector == Value) {
        if (valuePointer) {
            const QString text = decodeText(in);
            if (text != *valuePointer) {
                *valuePointer = text;
                changed = true;
            }
            // Runs for every Value write, even of an equal text; changeEvent() depends on changed,
            // which is not cleared here.
            receiveEvent();
            if (changed)
                changeEvent();
        }
    } else {
        writeCommonMeta(in, selector);
    }
    return true;
}
