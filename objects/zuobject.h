#pragma once

#include "objectbase.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <type_traits>

// The typed value of an object and its four typed meta values. Values travel
// to and from the host as the bytes of T, little-endian.
template<typename T>
class zuObjectBase : public virtual ObjectBase
{
    static_assert(std::is_trivially_copyable<T>::value, "values travel as raw bytes");

public:
    bool readMeta(QByteArray &out, MetaValue selector) override;
    bool writeMeta(const QByteArray &in, MetaValue selector) override;

    T storage{};
    T *valuePointer = nullptr;
    T minValue{};
    T maxValue{};
    T defaultValue{};
    T auxValue{};

    // Publishes the range the host may use, in the order Min, Default, Max;
    // the default becomes the value too.
    void setBounds(const T &min, const T &defaultAndValue, const T &max)
    {
        minValue = min;
        setExtFlag(Min);
        defaultValue = defaultAndValue;
        *valuePointer = defaultAndValue;
        setExtFlag(Default);
        maxValue = max;
        setExtFlag(Max);
    }

protected:
    void fillDescription();
};

template<typename T>
class zuObject : public zuObjectBase<T>
{
public:
    zuObject()
    {
        this->valuePointer = &this->storage;
        this->fillDescription();
    }
    explicit zuObject(const T &value)
        : zuObject()
    {
        this->storage = value;
    }
    ~zuObject() override = default;

    T value() const { return *this->valuePointer; }
};

// bool and float get their size and kind from the framework library.
template<>
ZUTOOLS_EXPORT void zuObjectBase<bool>::fillDescription();
template<>
ZUTOOLS_EXPORT void zuObjectBase<float>::fillDescription();

template<>
inline void zuObjectBase<int>::fillDescription()
{
    storage = 0;
    valueSize = sizeof(int);
    valueKind = KindSigned;
}

// readMeta / writeMeta: implemented below.
#include "zuobject_impl.h"
