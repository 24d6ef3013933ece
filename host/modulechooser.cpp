/*
 * Decides which module a command is meant for and finds the component in it. A reference may begin
 * with a module name and a dot; without one, the choice falls to the module set by 'use' or to the
 * only candidate. resolve() builds on split(), which falls back to choose(), and each returns
 * false with a message for the user when it cannot decide.
 */
#include "modulechooser.h"

#include "command.h"
#include "moduleconnection.h"
#include "modulemirror.h"
#include "moduleroster.h"
#include "suggest.h"

#include <QStringList>

ModuleChooser::ModuleChooser(const ModuleRoster *roster)
    : m_roster(roster)
{ }

QString ModuleChooser::names(const QList<ModuleMirror *> &mirrors)
{
    QStringList names;
    for (const ModuleMirror *mirror : mirrors)
        names << mirror->name();
    return Suggest::joinAnd(names);
}

QString ModuleChooser::noModule(const QString &name) const
{
    const QString known = names(m_roster->mirrors());
    // Both texts go into one arg() call, so a '%2' typed as part of the name is not replaced in
    // turn.
    return QStringLiteral("no module '%1'; %2")
        .arg(name,
             known.isEmpty() ? QStringLiteral("no module has said Hello yet")
                             : QStringLiteral("the modules are ") + known);
}

bool ModuleChooser::choose(ModuleMirror **mirror, QString *error) const
{
    // The chosen module wins before any look at who is connected, even when others are.
    if (m_use) {
        *mirror = m_use;
        return true;
    }
    const QList<ModuleMirror *> connected = m_roster->connected();
    if (connected.size() == 1) {
        *mirror = connected.constFirst();
        return true;
    }
    if (connected.size() > 1) {
        const QString first = connected.constFirst()->name();
        *error = QStringLiteral("%1 modules are connected (%2): name the module, as in "
                                "%3.<component>, or choose one with 'use %3'")
                     .arg(connected.size())
                     .arg(names(connected), first);
        return false;
    }
    // Nobody is connected from here on, so this looks at all the mirrors the roster knows.
    const QList<ModuleMirror *> all = m_roster->mirrors();
    if (all.size() == 1) {
        // Away, but it has a name: the command says so.
        *mirror = all.constFirst();
        return true;
    }
    if (all.isEmpty())
        *error = m_roster->unintroducedCount() > 0
            ? QStringLiteral("the module has not finished its introduction (try wait-module)")
            : QStringLiteral("no module is connected (try wait-module)");
    else
        *error = QStringLiteral("no module is connected (%1 are away; try wait-module)")
                     .arg(names(all));
    return false;
}

bool ModuleChooser::split(const QString &ref, ModuleMirror **mirror, QString *rest,
                          QString *error) const
{
    // Only the first dot splits: if "a" passes as a module name, "a.b.c" gives module "a" and rest
    // "b.c". A leading dot leaves the prefix empty, and a prefix that is no module name leaves the
    // whole text as the component.
    const int dot = ref.indexOf(QLatin1Char('.'));
    const QString prefix = dot > 0 ? ref.left(dot) : QString();
    if (!isModuleName(prefix)) {
        *rest = ref;
        return choose(mirror, error);
    }
    *mirror = m_roster->find(prefix);
    if (!*mirror) {
        *error = noModule(prefix);
        return false;
    }
    *rest = ref.mid(dot + 1);
    return true;
}

bool ModuleChooser::resolve(const QString &ref, ModuleMirror **mirror, quint16 *id,
                            QString *error) const
{
    QString rest;
    if (!split(ref, mirror, &rest, error))
        return false;
    // For "a." the message reads "write a.<component>", since the reference brings its own dot.
    if (rest.isEmpty()) {
        *error = QStringLiteral("'%1' names no component; write %1<component>").arg(ref);
        return false;
    }
    return (*mirror)->resolveComponent(rest, id, error);
}
