// Framework service control: ask init to start or stop services, find a process by name.
#pragma once

int utilEnableService(const char* name);
int utilDisableService(const char* name);
int utilGetPidByName(const char* name);
