#pragma once

#include "typedvalue.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

// The module's catalogue as its Hello packet carries it: the classes a host
// may create and the objects each class binds.
struct CatalogueObject
{
    QString name;
    quint8 kind = 0;
    int size = 0;
    quint8 flags = 0;
    // min, max, default, aux (hex), text1..text4, number, list.
    QJsonObject meta;

    // Whether the value in 'bytes' (of 'type', as the user wrote 'literal')
    // lies within the min and max the module announced for the object;
    // false, with "volume 150 is outside 0 to 100", when it does not. Texts,
    // bools and raw bytes have no bounds to check.
    bool withinBounds(TypedValue::Type type, const QByteArray &bytes, const QString &literal,
                      QString *error) const;
};

struct CatalogueClass
{
    quint32 classId = 0;
    QString name;
    QString description;
    QVector<CatalogueObject> objects;

    const CatalogueObject *object(const QString &name) const;
    QStringList objectNames() const;
};

class Catalogue
{
public:
    // Reads the Hello packet's JSON; false, with a reason, when it is not
    // the documented shape. Unknown keys are ignored.
    bool parse(const QByteArray &json, QString *error);

    const QString &module() const { return m_module; }
    int protocol() const { return m_protocol; }
    // The number of Component packets that follow the Hello packet (in
    // version 2 the module's own component 0 among them).
    int live() const { return m_live; }
    // The id a module keeps for its whole life (version 2), as it was sent;
    // empty when the catalogue has none. Whether it is a valid id is the
    // reader's to judge.
    const QString &instance() const { return m_instance; }
    const QVector<CatalogueClass> &classes() const { return m_classes; }
    const QJsonObject &json() const { return m_json; }

    const CatalogueClass *findClass(quint32 classId) const;
    // The exact component name first, then a unique match in any case.
    const CatalogueClass *findClass(const QString &name) const;
    QStringList classNames() const;

private:
    QString m_module;
    int m_protocol = 0;
    int m_live = 0;
    QString m_instance;
    QVector<CatalogueClass> m_classes;
    QJsonObject m_json;
};
