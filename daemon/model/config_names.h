// The rules of configuration-defined names are the configuration library's,
// shared by its readers and the daemon's.
#pragma once

#include "conf/config_names.h"
