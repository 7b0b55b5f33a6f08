// The platform's legacy hardware library: the vibrator and the screen state, as the agent calls them.
#pragma once

// Runs the vibrator for timeout_ms milliseconds; the driver ends it by itself. 0 on success,
// otherwise negative with errno set.
int vibrator_on(int timeout_ms);
// Stops the vibrator; 0 on success, otherwise negative with errno set.
int vibrator_off();
// 1 switches the screen on, 0 off. 0 on success.
int set_screen_state(int on);
