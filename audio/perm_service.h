// The agent's own "permission" service, so that the media server keeps accepting its audio
// sessions while the framework and its permission service are stopped.
#pragma once

// Registers the agent's permission controller unless some process has registered one already.
int permInstallService();
