// Freeing a resource instance.
#include "daemon/model/resource_instance.h"

#include <cstdlib>

void freeInstance(resourceInstance* instance) {
    if (instance == nullptr)
        return;
    free(instance->hosts);
    free(instance->orgValue);
    free(instance->value);
    free(instance);
}
