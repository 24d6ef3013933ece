#pragma once

#include <QtPlugin>

// The interface by which a host recognises a module among the objects a
// plugin hands it. It carries no data and no virtual functions, so a cast to
// it yields the module object itself.
class ModuleBaseLibVRK
{
};

#define ModuleBaseLibVRK_iid "zu.ModuleBaseLibVRK/1.0"
Q_DECLARE_INTERFACE(ModuleBaseLibVRK, ModuleBaseLibVRK_iid)
