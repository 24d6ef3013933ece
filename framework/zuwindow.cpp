#include "zuwindow.h"

#include "globalconsolewidget.h"
#include "modulebaseappvrk.h"

#include <QLabel>
#include <QVBoxLayout>

zuWindow::zuWindow(ModuleBaseAppVRK *module, QWidget *parent)
    : QWidget(parent)
    , m_module(module)
{
    const QString name = m_module ? m_module->moduleName() : QString();
    setWindowTitle(name);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(name, this));
    layout->addWidget(new GlobalConsoleWidget(this));

    // The window drives the module's host connection.
    if (m_module)
        m_module->tryConnect();
}

zuWindow::~zuWindow() = default;
