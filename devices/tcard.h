// Memory-card (TCard) presence: find the card below the slot's SD host controller in sysfs and
// look for a block device that links to it.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t TCARD_PATH_SIZE = 128;

int testTCard(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize);

// For tests: the steps of the handler and the path they leave behind.
// The card's device path relative to /sys/block ("../devices/..."); keeps its last value.
extern char TCARD_DEV_NAME[TCARD_PATH_SIZE];
int tcard_get_dev_path(char* out);  // out holds TCARD_PATH_SIZE bytes
int tcardOpen();
int tcardIsPresent();
