/*
 * Shows a world in a window, redrawn soon after the world changes; it reads the world through a
 * pointer it does not own, so the world must outlive it.
 */
#include "worldview.h"

#include "world.h"
#include "worldpainter.h"

#include <QCloseEvent>
#include <QPainter>

WorldView::WorldView(const World *world, QWidget *parent)
    : QWidget(parent)
    , m_world(world)
{
    setWindowTitle(QStringLiteral("ev3-sim: %1").arg(world->name()));
    setMinimumSize(320, 240);
    // Many steps between two frames make one repaint.
    m_repaint.setSingleShot(true);
    m_repaint.setInterval(33);
    connect(&m_repaint, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    connect(world, &World::changed, this, [this] {
        // Starting a running timer would begin its 33 ms anew, and steady changes could then put
        // off the repaint for good.
        if (!m_repaint.isActive())
            m_repaint.start();
    });
}

QSize WorldView::sizeHint() const
{
    return WorldPainter::pictureSize(*m_world);
}

void WorldView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    WorldPainter::paint(&painter, *m_world, rect());
}

void WorldView::closeEvent(QCloseEvent *event)
{
    event->accept();
    Q_EMIT closed();
}
