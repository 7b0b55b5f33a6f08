// For the platform header check: bionic's header, which glibc does not have and Debian does not
// package, reduced to the two sizes the platform's cutils/properties.h takes from it (bionic's
// values); nothing else of it is used.
#pragma once
#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92
