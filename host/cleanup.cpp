/*
 * Keeps a table of the Destroy requests sent, keyed by tag, and reports once, when the table is
 * empty or the wait is over. start fills m_pending and then starts the timer; takeAnswer and
 * moduleGone take entries out and file their labels under destroyed, refused or disconnected.
 * Whichever of them empties the table calls end, as do the timer and abandon; end prints one
 * summary and emits finished. The tags count up from firstTag, so the caller passes one that no
 * open request of its own uses.
 */
#include "cleanup.h"

#include "hostwire.h"
#include "moduleconnection.h"
#include "modulemirror.h"
#include "moduleroster.h"
#include "output.h"
#include "report.h"

#include <QJsonArray>

#include <algorithm>

using namespace HostWire;

Cleanup::Cleanup(ModuleRoster *roster, Output *output, QObject *parent)
    : QObject(parent)
    , m_roster(roster)
    , m_out(output)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this,
            [this] { end(QStringLiteral("no answer within %1 ms").arg(TimeoutMs)); });
}

bool Cleanup::start(quint32 firstTag)
{
    quint32 tag = firstTag;
    QJsonArray listed;
    QStringList labels;
    for (ModuleMirror *mirror : m_roster->connected()) {
        ModuleConnection *connection = mirror->connection();
        if (!mirror->isReady() || !connection)
            continue;
        for (const quint16 id : mirror->createdLive()) {
            if (tag == 0)
                tag = 1; // the module's for requests too short to hold one
            const QByteArray request = encodeDestroy(tag, id);
            if (m_trace) {
                const Report::Item sent = Report::sent(request, *mirror, m_roster->manySeen());
                m_out->print(QStringLiteral("sent"), sent.fields, sent.text);
            }
            if (!connection->send(request))
                break; // closed meanwhile: the module stops what runs itself
            // The label is stored with the request, so that the summary can still name the
            // component after takeAnswer has made the mirror forget it.
            const QString label = m_roster->label(mirror, id);
            m_pending.insert(tag, {mirror, id, label});
            QJsonObject entry{{QStringLiteral("module"), mirror->name()},
                              {QStringLiteral("component"), id}};
            const QString alias = mirror->aliasOf(id);
            if (!alias.isEmpty())
                entry.insert(QStringLiteral("alias"), alias);
            listed.append(entry);
            labels << label;
            // Advanced only after a send that worked, so a module whose connection closed uses up
            // no number. After 4294967295 this wraps to 0, which the next pass turns into 1.
            ++tag;
        }
    }
    if (m_pending.isEmpty())
        return false;
    m_out->print(QStringLiteral("cleanup"), {{QStringLiteral("components"), listed}},
                 QStringLiteral("destroying what this host created before it exits: %1")
                     .arg(labels.join(QStringLiteral(", "))));
    m_timer.start(TimeoutMs);
    return true;
}

bool Cleanup::takeAnswer(ModuleMirror *mirror, quint32 tag, bool ok)
{
    const auto it = m_pending.constFind(tag);
    if (it == m_pending.constEnd() || it->mirror != mirror)
        return false;
    const Request request = *it;
    if (ok) {
        m_destroyed << request.label;
        mirror->forget(request.id);
    } else {
        // The mirror is not told to forget a refused component: the module did not confirm that it
        // is gone.
        m_refused << request.label;
    }
    m_pending.remove(tag);
    if (m_pending.isEmpty())
        end(QString());
    return true;
}

void Cleanup::moduleGone(ModuleMirror *mirror)
{
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->mirror == mirror) {
            m_left << it->label;
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    // The table is also empty before start has filled it and after end has cleared it; the running
    // timer tells that a wait is really under way, so end does not run twice.
    if (m_pending.isEmpty() && m_timer.isActive())
        end(QString());
}

void Cleanup::abandon()
{
    if (m_timer.isActive())
        end(QStringLiteral("stopped waiting"));
}

void Cleanup::end(const QString &why)
{
    m_timer.stop();
    QList<quint32> tags = m_pending.keys();
    // A hash gives its keys in no fixed order. Sorted, the unanswered components are listed in the
    // order they were sent, except where the tags wrapped.
    std::sort(tags.begin(), tags.end());
    QStringList unanswered;
    for (const quint32 tag : qAsConst(tags))
        unanswered << m_pending.value(tag).label;
    // Cleared before finished is emitted, so a slot that asks isRunning gets false.
    m_pending.clear();

    QStringList text{QStringLiteral("destroyed %1 %2")
                         .arg(m_destroyed.size())
                         .arg(QLatin1String(m_destroyed.size() == 1 ? "component" : "components"))};
    if (!m_refused.isEmpty())
        text << QStringLiteral("refused: %1").arg(m_refused.join(QStringLiteral(", ")));
    if (!m_left.isEmpty())
        text << QStringLiteral("disconnected before it answered: %1")
                    .arg(m_left.join(QStringLiteral(", ")));
    // When answers or disconnections emptied the table, this list is empty too, and the empty
    // reason passed to end is not printed.
    if (!unanswered.isEmpty())
        text << QStringLiteral("%1: %2").arg(why, unanswered.join(QStringLiteral(", ")));
    QJsonObject fields{{QStringLiteral("destroyed"), QJsonArray::fromStringList(m_destroyed)},
                       {QStringLiteral("refused"), QJsonArray::fromStringList(m_refused)},
                       {QStringLiteral("disconnected"), QJsonArray::fromStringList(m_left)},
                       {QStringLiteral("unanswered"), QJsonArray::fromStringList(unanswered)}};
    if (!unanswered.isEmpty())
        fields.insert(QStringLiteral("reason"), why);
    m_out->print(QStringLiteral("cleanup-done"), fields, text.join(QStringLiteral("; ")));
    Q_EMIT finished();
}
