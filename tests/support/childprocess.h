#pragma once

// The programs' own: a child that never outlives the test that started it.
#include "../../common/childprocess.h"
