// The configuration library's resets (see conf_resets.h).
#include "conf/conf_resets.h"

#include "base/base_resets.h"
#include "base/state_resets.h"
#include "conf/audit.h"
#include "conf/builtin_res.h"
#include "conf/env_file.h"
#include "conf/resource_map_reader.h"

void dok::enterConfResets(void) {
    enterBaseResets();
    // The environment reader's reset takes the mode flags and the port
    // policy with it.
    addStateReset("conf/env_file", resetEnvFileState);
    addStateReset("conf/builtin_res", resetBuiltInMap);
    addStateReset("conf/resource_map_reader", resetPredefinedRead);
    addStateReset("conf/audit", resetAuditState);
}
