// The handset's data model, against which every record that crosses the kernel or a module
// boundary is checked at compile time.
#pragma once
#include <cstddef>

// The handset is 32-bit ARM: little-endian, 4-byte int, long and pointers. Records shared with
// the kernel or with a hardware module have the handset's layout; the 64-bit PC lays out the
// same definition with 8-byte long and pointers, so a handset size is checked where the build is
// the handset's own (the arm tree), and sizes fixed by a byte format are checked everywhere.
constexpr bool HANDSET_ABI = sizeof(void*) == 4 && sizeof(long) == 4 && sizeof(int) == 4;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are read and written little-endian");
#ifdef VIRELKAN_HANDSET_ABI
static_assert(HANDSET_ABI, "the handset tree must be built for a 32-bit target");
#endif

// For record checks: true where the build is not the handset's, else when value (a size or an
// offset) is the handset's. Use beside the record's definition:
//   static_assert(handsetLayout(sizeof(GpsCallbacks), 40), "GpsCallbacks is 40 bytes on the handset");
//   static_assert(handsetLayout(offsetof(GpsLocation, timestamp), 48), "GpsLocation::timestamp");
constexpr bool handsetLayout(size_t value, size_t onHandset) { return !HANDSET_ABI || value == onHandset; }
