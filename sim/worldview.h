#pragma once

#include <QTimer>
#include <QWidget>

class World;

// The window of --view: the world from above, as WorldPainter draws it,
// redrawn as the robot moves, at most about 30 times a second.
class WorldView : public QWidget
{
    Q_OBJECT
public:
    explicit WorldView(const World *world, QWidget *parent = nullptr);

    QSize sizeHint() const override;

Q_SIGNALS:
    // The user closed the window.
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    const World *m_world;
    QTimer m_repaint;
};
