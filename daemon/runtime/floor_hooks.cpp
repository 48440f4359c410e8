// What each higher floor of the daemon offers the floors below it (see
// base/seams.h): one record per floor, defined here in the lowest floor so
// that every floor may read it, all null until the floor's init fills it.
#include "base/seams.h"

dokModelFloorHooks dokModelHooks;
dokLoadFloorHooks dokLoadHooks;
dokMasterFloorHooks dokMasterHooks;
dokMembershipFloorHooks dokMembershipHooks;
dokCoreFloorHooks dokCoreHooks;
