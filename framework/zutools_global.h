/*
 * Exports marked symbols where ZUTOOLS_LIBRARY is defined, imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(ZUTOOLS_LIBRARY)
#define ZUTOOLS_EXPORT Q_DECL_EXPORT
#else
#define ZUTOOLS_EXPORT Q_DECL_IMPORT
#endif
