// The administrator list until the cluster file's reader fills it (see
// stand_ins.h).
#include "daemon/model/stand_ins.h"

int nClusAdmins = 0;
int* clusAdminIds = nullptr;
char** clusAdminNames = nullptr;
