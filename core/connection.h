// The agent's connection to the engineering daemon: connect, hello, one request per read.
#pragma once
#include <cstdint>

int virelkan_main();
int asynRead(int fd, uint8_t* buf, int size, int waitMs);
int asynWrite(int fd, const void* data, int len, int waitMs);
void signalProcess(int sig);
// Blocks SIGHUP and SIGABRT in the calling thread and in the threads it starts from now on: the
// process entry calls it first, so that only the loop's signal thread takes them.
void blockShutdownSignals();
