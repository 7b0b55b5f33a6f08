// The platform's system properties, as the agent calls them.
#pragma once

// Sizes include the terminating NUL, as on the handset.
#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// C functions of the platform's libcutils, as its own header declares them.
extern "C" {
// Copies the value of key (or default_value when unset; no default when null) into value,
// which holds PROPERTY_VALUE_MAX bytes. Returns the length of what was copied.
int property_get(const char* key, char* value, const char* default_value);
// Returns 0, or negative when the property cannot be set (read-only, too long).
int property_set(const char* key, const char* value);
}
