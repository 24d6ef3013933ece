#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// The byte forms of object values and meta values as the host protocol
// carries them, turned into and out of what a person types and reads.
namespace TypedValue {

// Hex stands for raw bytes, for objects whose kind is not known or for
// bytes a user wants to send as they are.
enum class Type { Bool, Int, UInt, Float, Text, Hex };

enum class Compare { Any, Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };

QString typeName(Type type);
bool parseType(const QString &text, Type *type);
QString compareName(Compare op);
bool parseCompare(const QString &text, Compare *op);

// The type of a value of an object of 'kind' under 'selector': the kind's
// own type for the value and Min to Aux, Int for Number, Text for the texts
// and List. False when the kind is not one the protocol defines and the
// selector needs it.
bool typeFor(quint8 kind, quint32 selector, Type *type);

// Parses a literal into the bytes the protocol carries for it.
bool encode(Type type, const QString &literal, QByteArray *bytes, QString *error);

// The bytes as a JSON value (bool, number or string); Null when they have
// not the size the type needs. Hex gives the hex string.
QJsonValue toJson(Type type, const QByteArray &bytes);
// The bytes as a person reads them: true, 42, 50.5, "text"; the hex in
// angle brackets when they do not fit the type; "(none)" when empty and
// the type has a size.
QString display(Type type, const QByteArray &bytes);

// Compares the bytes of a value with the literal under the type: numbers by
// value, texts and hex by their bytes (== and != only). False, with a
// reason, when the literal or the bytes cannot be read as the type.
bool matches(Type type, const QByteArray &bytes, Compare op, const QString &literal, bool *result,
             QString *error);

// The bytes as a number under a numeric type (bool, int, uint, float);
// false for texts, raw bytes and bytes of the wrong size.
bool toNumber(Type type, const QByteArray &bytes, double *number);

QString hex(const QByteArray &bytes);

} // namespace TypedValue
