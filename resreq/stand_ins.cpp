// Stand-ins for the sections whose parsers are not built yet: they keep the
// defaults that setResValDefaults installed, or refuse where accepting would
// widen a selection.
#include "resreq/parse_res_req.h"
#include "resreq/sections.h"

int parseAffinity(const char* text, resVal* val) {
    (void)text, (void)val;
    return 0;
}

void dumpAffinityResReq(const affinityResReq* rec) {
    (void)rec;
}
