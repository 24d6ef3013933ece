/*
 * Shows a module's connection losses and ports as two text lines above a BrickPicker. The
 * constructor connects the module's signals to refresh() and then calls it once itself, so the
 * labels are filled before the first signal comes. Each refresh() reads the values from the module
 * anew and has the static lossText() and portsLine() word them, so nothing is carried over between
 * calls.
 */
#include "brickheader.h"

#include "brickpicker.h"
#include "ev3legomodule.h"
#include "zucontrast.h"

#include <QLabel>
#include <QVBoxLayout>

BrickHeader::BrickHeader(Ev3LegoModule *module, QWidget *parent)
    : QWidget(parent)
    , m_module(module)
    , m_losses(new QLabel(this))
    , m_ports(new QLabel(this))
    , m_picker(new BrickPicker(module, this))
{
    setObjectName(QStringLiteral("brickHeader"));
    m_losses->setObjectName(QStringLiteral("lossHistory"));
    // The reason is the link's text: shown as it stands.
    m_losses->setTextFormat(Qt::PlainText);
    m_losses->setWordWrap(true);
    m_losses->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_ports->setObjectName(QStringLiteral("brickPorts"));
    m_ports->setTextFormat(Qt::PlainText);
    m_ports->setWordWrap(true);
    m_ports->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_ports->setToolTip(tr("The devices the brick sees on its input ports 1 to 4 and its "
                           "output ports A to D"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_losses);
    layout->addWidget(m_ports);
    layout->addWidget(m_picker);

    // Every loss changes the status line too; the ports raise their event.
    if (m_module) {
        connect(m_module, &ModuleBaseAppVRK::statusTextChanged, this, &BrickHeader::refresh);
        connect(m_module->moduleComponent(), &ComponentBase::objectEvent, this,
                [this](const QString &name) {
                    if (name == QLatin1String("ports"))
                        refresh();
                });
    }
    refresh();
}

QString BrickHeader::portsLine(const QString &ports)
{
    // "1 touch\n2 none\n" gives two parts, as the empty one after the last line end is dropped;
    // text of line ends alone counts as no ports.
    const QStringList lines = ports.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return QString();
    return tr("Ports: %1").arg(lines.join(QStringLiteral(" \u00b7 ")));
}

QString BrickHeader::lossText(int count, const QString &since, const QString &lastTime,
                              const QString &lastReason)
{
    if (count <= 0)
        return tr("No connection lost since %1.").arg(since);
    const QString reason = lastReason.isEmpty() ? tr("the connection was closed.") : lastReason;
    const QString times = count == 1 ? tr("once") : tr("%1 times").arg(count);
    // One arg() call fills all four markers in a single pass, so a "%1" inside the reason stays as
    // it is; chained calls would replace it.
    return tr("Lost %1 since %2; the last at %3: %4").arg(times, since, lastTime, reason);
}

void BrickHeader::refresh()
{
    // The pointer turns null when the module is destroyed; the labels then keep their last texts.
    if (!m_module)
        return;
    const int count = m_module->lossCount();
    m_losses->setText(lossText(count, m_module->startTime(), m_module->lastLossTime(),
                               m_module->lastLossReason()));
    // History, not news: in the muted grey unless there is something to it.
    QPalette colours = palette();
    // The copy starts from the header's own palette each time, so the grey goes by itself once a
    // loss is counted.
    if (count == 0)
        colours.setColor(QPalette::WindowText, zuContrast::mutedWindowText(colours));
    m_losses->setPalette(colours);

    const QString ports = portsLine(m_module->ports());
    m_ports->setText(ports);
    m_ports->setVisible(!ports.isEmpty());
}
