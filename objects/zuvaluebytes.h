#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstring>
#include <optional>
#include <type_traits>

// The byte form in which a host writes and reads an object's value: the bytes
// of T, little-endian (a bool as one byte, 0 or 1).
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "object values travel as little-endian bytes");

template<typename T>
QByteArray zuValueBytes(T value)
{
    static_assert(std::is_arithmetic<T>::value, "object values are numbers or bools");
    QByteArray bytes(int(sizeof(T)), Qt::Uninitialized);
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// The value of bytes as read from an object; nothing when their length is not
// that of T.
template<typename T>
std::optional<T> zuValueFromBytes(const QByteArray &bytes)
{
    static_assert(std::is_arithmetic<T>::value, "object values are numbers or bools");
    if (bytes.size() != int(sizeof(T)))
        return std::nullopt;
    if constexpr (std::is_same<T, bool>::value)
        return bytes.at(0) != 0;
    T value;
    std::memcpy(&value, bytes.constData(), sizeof(T));
    return value;
}
