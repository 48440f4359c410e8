// Stand-ins for the sections whose parsers are not built yet: they keep the
// defaults that setResValDefaults installed, or refuse where accepting would
// widen a selection.
#include "resreq/parse_res_req.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"

int parseSection_new(const char* text, char** sections) {
    return splitResReqSections(text, sections);
}

int parseSelect_New(const char* text, resVal* val, const kxInfo* info, int xorAllowed, int flags) {
    (void)val, (void)info, (void)xorAllowed, (void)flags;
    if (text == nullptr || *text == '\0')
        return 0;
    setResreqSynErrMsg("%s", "strict select syntax is not available");
    return -1;
}
