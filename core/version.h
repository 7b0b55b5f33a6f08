// The release of the agent and the station, as the version text and --version show it.
#pragma once

constexpr const char* VIRELKAN_VERSION = "v0.3.1";
