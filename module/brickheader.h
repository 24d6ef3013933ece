#pragma once

#include <QPointer>
#include <QWidget>

class BrickPicker;
class Ev3LegoModule;
class QLabel;

// The EV3 module's part of its window, kept compact so that the components
// stay in view (the window's status line above it says the brick's state,
// battery and round trip): what the link went through since the module
// started (the connections lost, the last with its time and reason, kept
// after the brick is back), the devices the brick sees on its ports, and the
// choice of a brick (BrickPicker), folded away while there is nothing to
// choose.
class BrickHeader : public QWidget
{
    Q_OBJECT

public:
    explicit BrickHeader(Ev3LegoModule *module, QWidget *parent = nullptr);

    BrickPicker *picker() const { return m_picker; }

    // The line of the losses: "No connection lost since 17:58:02." or "Lost
    // 2 times since 17:58:02; the last at 18:08:34: <reason>".
    static QString lossText(int count, const QString &since, const QString &lastTime,
                            const QString &lastReason);
    // The ports on one line, "Ports: 1 touch · 2 none · … · D none", from the
    // lines `ports` holds; empty for none.
    static QString portsLine(const QString &ports);

private:
    void refresh();

    // The window may outlive the module it shows.
    QPointer<Ev3LegoModule> m_module;
    QLabel *m_losses;
    QLabel *m_ports;
    BrickPicker *m_picker;
};
