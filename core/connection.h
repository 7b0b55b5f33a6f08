// The agent's connection to the engineering daemon: connect, hello, one request per read.
#pragma once
#include <cstdint>

int virelkan_main();
int asynRead(int fd, uint8_t* buf, int size, int waitMs);
int asynWrite(int fd, const void* data, int len, int waitMs);
void signalProcess(int sig);
