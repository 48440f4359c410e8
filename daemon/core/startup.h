// The daemon's start-up: options, parameters and log, settings, daemonising,
// the master list, the configuration step of a master candidate (or the road
// of a host outside the master list), the check and report modes, and the
// common tail that ends in the main loop.
#pragma once

namespace dok {

// The whole start-up of the dok executable; returns only through exit.
[[noreturn]] void dokMain(int argc, char** argv);

// Reads the master-candidate list until it is built. Without a valid host it
// waits 180 seconds between readings when NUV_DOK_NETWORK_UNAVAIL_RETRY is
// "y"; otherwise, and on any other failure, it ends the daemon. True when the
// list dropped a name (invalid or repeated).
bool readMasterList(void);

// A host that takes its configuration from the master (NUV_GET_CONF=DOK): a
// master candidate may not; the daemon port must be set and valid; outside
// the check modes the configuration is fetched. Ends the daemon on a failure.
void checkConfFromMaster(void);

// The end of a configuration check: "Checking Done." and status 0, or the
// warning and status 254 when a problem was found.
[[noreturn]] void finishCheck(void);

}  // namespace dok

// An exported entry point that does nothing; 0.
extern "C" int load_objects(void);
