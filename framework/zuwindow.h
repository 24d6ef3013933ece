#pragma once

#include "zutools_global.h"

#include <QWidget>

class ModuleBaseAppVRK;

// Shows a module and drives its host connection.
class ZUTOOLS_EXPORT zuWindow : public QWidget
{
    Q_OBJECT

public:
    explicit zuWindow(ModuleBaseAppVRK *module, QWidget *parent = nullptr);
    ~zuWindow() override;

    ModuleBaseAppVRK *module() const { return m_module; }

private:
    ModuleBaseAppVRK *m_module;
};
