#include "mainwindow.h"

#include "ev3legomodule.h"
#include "globalconsolewidget.h"

#include <QPushButton>
#include <QVBoxLayout>

MainWindow::MainWindow(QString host, QString port, QWidget *parent)
    : QMainWindow(parent)
    , m_module(nullptr)
{
    m_module = new Ev3LegoModule(host, port);
    m_module->tryConnect();

    auto *button = new QPushButton(QStringLiteral("Connect"));
    // Every click asks again, whatever the state of the host connection.
    connect(
        button, &QPushButton::clicked, button, [this] { m_module->tryConnect(); },
        Qt::DirectConnection);

    setCentralWidget(new QWidget);
    auto *layout = new QVBoxLayout(centralWidget());
    layout->addWidget(button, 0);
    layout->addWidget(new GlobalConsoleWidget, 100);
}

MainWindow::~MainWindow()
{
    // The window owns its module (the module leaves its brick link alive).
    if (m_module)
        delete m_module;
}
