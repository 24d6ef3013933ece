#pragma once

#include <QList>
#include <QString>

class ModuleMirror;
class ModuleRoster;

// Which module a command means. A command names a module with a prefix
// ("m2.left"); without one it goes to the module chosen with 'use', else to
// the one module connected.
class ModuleChooser
{
public:
    explicit ModuleChooser(const ModuleRoster *roster);

    // The module chosen with 'use'; null: the one connected.
    ModuleMirror *used() const { return m_use; }
    void use(ModuleMirror *mirror) { m_use = mirror; }

    // The module commands without a module name go to; false, with the
    // reason, when that is not clear.
    bool choose(ModuleMirror **mirror, QString *error) const;
    // Splits "m2.left" into module m2 and "left"; a name without a module
    // name goes to the chosen module.
    bool split(const QString &ref, ModuleMirror **mirror, QString *rest, QString *error) const;
    // The module and the component "m2.left" names.
    bool resolve(const QString &ref, ModuleMirror **mirror, quint16 *id, QString *error) const;
    // "no module 'm5'; the modules are m1 and m2"
    QString noModule(const QString &name) const;

    // "m1 and m2"
    static QString names(const QList<ModuleMirror *> &mirrors);

private:
    const ModuleRoster *m_roster;
    ModuleMirror *m_use = nullptr;
};
