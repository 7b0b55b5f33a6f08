// For the platform header check: our declarations first, then the platform's, which must agree
// with them (a C function declared with other parameters or another linkage does not compile).
#pragma once
#include "../../../../platform/sockets.h"
#include <cutils/sockets.h>
