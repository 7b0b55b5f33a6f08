// Entry of virelkan-station, the test station's end of the agent's socket.
#include "station/cli.h"

int main(int argc, char** argv) { return station::stationMain(argc, argv); }
