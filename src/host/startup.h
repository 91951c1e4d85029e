// Start-up and shutdown of the host.
#pragma once

// Runs the whole program: start-up, the waiting loop, shutdown.
int hostMain();
