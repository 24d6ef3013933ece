#pragma once

#include <QMainWindow>
#include <QString>

class Ev3LegoModule;

// The plain test window: a module of its own, asked at once to connect to the
// host, a "Connect" button that asks again, and the console below it.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    MainWindow(QString host, QString port, QWidget *parent = nullptr);
    ~MainWindow() override;

private:
    Ev3LegoModule *m_module = nullptr;
};
