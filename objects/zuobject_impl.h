#pragma once

// readMeta / writeMeta of zuObjectBase<T>; included at the end of zuobject.h.

#include "zuobject.h"

#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

// Values cross to the host as the in-memory bytes of T, which are the
// little-endian bytes only on a little-endian machine.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "object values travel as little-endian bytes of T");

namespace zuObjectDetail {

// Turns sizeof(T) bytes back into a T. A bool may only hold 0 or 1, so any
// non-zero byte from the host is read as true rather than stored raw.
template<typename T>
T fromBytes(const unsigned char *bytes)
{
    if constexpr (std::is_same<T, bool>::value) {
        return bytes[0] != 0;
    } else {
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
}

} // namespace zuObjectDetail

template<typename T>
bool zuObjectBase<T>::readMeta(QByteArray &out, MetaValue selector)
{
    if (!testExtFlag(selector))
        return false;

    // valueSize is public; never read past the T behind it.
    const auto append = [this, &out](const T &value) {
        out.append(reinterpret_cast<const char *>(&value),
                   int(std::min<std::size_t>(valueSize, sizeof(T))));
    };

    switch (selector) {
    case Value:
        if ((flags & FlagReadable) && valuePointer) {
            // The hook may refresh the value, so read it only afterwards.
            requestEvent();
            append(*valuePointer);
        }
        return true;
    case Min:
        append(minValue);
        return false;
    case Max:
        append(maxValue);
        return false;
    case Default:
        append(defaultValue);
        return false;
    case Aux:
        append(auxValue);
        return false;
    default:
        return readCommonMeta(out, selector);
    }
}

template<typename T>
bool zuObjectBase<T>::writeMeta(const QByteArray &in, MetaValue selector)
{
    setExtFlag(selector);

    const std::size_t size = std::min<std::size_t>(valueSize, sizeof(T));
    const std::size_t n = std::size_t(in.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(in.constData());

    // Stores the host's bytes into dest, adapting a value of another length
    // for integer kinds. Returns false if the value is refused.
    const auto store = [&](T &dest) -> bool {
        unsigned char buffer[sizeof(T)];
        if (n == valueSize) {
            std::memcpy(buffer, &dest, sizeof(T));
        } else if (valueKind == KindUnsigned) {
            const T zero = T(0);
            std::memcpy(buffer, &zero, sizeof(T));
        } else if (valueKind == KindSigned) {
            // An empty value has no sign byte to extend.
            if (n == 0)
                return false;
            const T fill = (bytes[n - 1] & 0x80) ? T(-1) : T(0);
            std::memcpy(buffer, &fill, sizeof(T));
        } else {
            return false;
        }
        std::memcpy(buffer, bytes, std::min(size, n));
        dest = zuObjectDetail::fromBytes<T>(buffer);
        return true;
    };

    switch (selector) {
    case Value: {
        if (!(flags & FlagWritable) || !valuePointer)
            break;
        // Judged on the value stored, not on the bytes written: one byte 0xff
        // turns an int of 255 into -1, although the byte is the same.
        unsigned char before[sizeof(T)];
        std::memcpy(before, valuePointer, sizeof(T));
        if (store(*valuePointer) && std::memcmp(before, valuePointer, sizeof(T)) != 0)
            changed = true;
        receiveEvent();
        if (changed)
            changeEvent();
        break;
    }
    case Min:
        store(minValue);
        break;
    case Max:
        store(maxValue);
        break;
    case Default:
        store(defaultValue);
        break;
    case Aux:
        store(auxValue);
        break;
    default:
        writeCommonMeta(in, selector);
        break;
    }
    return true;
}
