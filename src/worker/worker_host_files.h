// The worker's host file steps (bridge/host_files.h): each one asked of the calling side, which
// takes it if the native's grants allow it, so that the worker itself opens no host path.
#pragma once

namespace tw::worker {

// From now on the natives' host file steps go to the calling side.
void routeHostFilesToCaller();

}  // namespace tw::worker
