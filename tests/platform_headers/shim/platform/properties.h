// For the platform header check: our declarations first, then the platform's, which must agree
// with them (a C function declared with other parameters or another linkage does not compile).
// The platform spells the sizes through bionic's names, so ours make way for its definitions.
#pragma once
#include "../../../../platform/properties.h"
#undef PROPERTY_KEY_MAX
#undef PROPERTY_VALUE_MAX
#include <cutils/properties.h>
