// The platform's legacy WiFi library (driver, supplicant and its control interface), as the
// agent calls it.
#pragma once
#include <cstddef>

// Non-zero when the WiFi driver is loaded.
int is_wifi_driver_loaded();
// 0 on success.
int wifi_load_driver();
int wifi_unload_driver();
// p2pSupported: also run the peer-to-peer interface (the agent passes 0). 0 on success.
int wifi_start_supplicant(int p2pSupported);
int wifi_stop_supplicant(int p2pSupported);
// Opens the control and monitor connections to the supplicant; 0 on success.
int wifi_connect_to_supplicant();
void wifi_close_supplicant_connection();
// Sends one command; *replyLen holds the room in reply on entry and the reply's length on return
// (no terminator is added). 0 on success; non-zero with errno set on failure.
int wifi_command(const char* command, char* reply, size_t* replyLen);
// Blocks until the supplicant reports an event and places at most len bytes of its text in buf,
// NUL-terminated when there is room. Once the supplicant is stopped or the connection closed,
// returns an event containing "TERMINATING". Returns the number of bytes placed.
int wifi_wait_for_event(char* buf, size_t len);
