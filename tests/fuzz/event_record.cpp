// Fuzz target: an event file read record by record with the stream reader
// and with the line-file reader; every record read is written again and must
// read back as the same record.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/lines.h"
#include "provision/wmc_event.h"
#include "provision/wmc_params.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

void quiet(int, const char*, va_list) {}

// Writes the record and reads it back; aborts when it comes back different.
void roundTrip(const wmc_eventrec_t* rec) {
    wmc_eventrec_t* want = dok::newEventRecord();
    memcpy(want, rec, sizeof *want);
    want->tmpl.hosts = nullptr;
    want->tmpl.nhosts = 0;
    if (rec->type == WMC_EVENT_PROVREQ_FINI)
        snprintf(want->provreqFini.message, sizeof want->provreqFini.message, "%s",
                 _wmc_event_translate_to_safe_message(rec->provreqFini.message));
    FILE* fp = tmpfile();
    if (fp == nullptr)
        abort();
    if (_wmc_puteventrec(fp, const_cast<wmc_eventrec_t*>(rec)) != 0)
        abort();
    rewind(fp);
    int lineNum = 0;
    wmc_eventrec_t* back = _wmc_get_event_record_ex(fp, &lineNum);
    if (back == nullptr || back->type != rec->type)
        abort();
    if (rec->type == WMC_EVENT_TEMPLATE) {
        if (back->tmpl.nhosts != rec->tmpl.nhosts)
            abort();
        for (int i = 0; i < rec->tmpl.nhosts; i++)
            if (strcmp(back->tmpl.hosts[i], rec->tmpl.hosts[i]) != 0)
                abort();
        // The lists are compared: the rest of the record byte by byte.
        char** hosts = back->tmpl.hosts;
        int n = back->tmpl.nhosts;
        back->tmpl.hosts = nullptr;
        back->tmpl.nhosts = 0;
        bool same = memcmp(back, want, sizeof *want) == 0;
        back->tmpl.hosts = hosts;
        back->tmpl.nhosts = n;
        if (!same)
            abort();
    } else if (memcmp(back, want, sizeof *want) != 0) {
        abort();
    }
    fclose(fp);
    dok::freeEventRecord(want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    _gparams.log_callback = quiet;
    fuzz::TempFile file(in.text());

    FILE* fp = fopen(file.path.c_str(), "r");
    if (fp == nullptr)
        abort();
    int lineNum = 0;
    while (wmc_eventrec_t* r = dok::nextEventRecord(fp, &lineNum)) {
        // The round trip reads with the same context: keep a copy.
        wmc_eventrec_t copy;
        memcpy(&copy, r, sizeof copy);
        char** hosts = nullptr;
        if (r->type == WMC_EVENT_TEMPLATE && r->tmpl.nhosts > 0) {
            hosts = static_cast<char**>(calloc(r->tmpl.nhosts, sizeof(char*)));
            for (int i = 0; i < r->tmpl.nhosts; i++)
                hosts[i] = strdup(r->tmpl.hosts[i]);
            copy.tmpl.hosts = hosts;
        }
        roundTrip(&copy);
        for (int i = 0; hosts != nullptr && i < copy.tmpl.nhosts; i++)
            free(hosts[i]);
        free(hosts);
    }
    fclose(fp);

    lineFile* lf = _openfile_(file.path.c_str(), "r", 0, 0, 0);
    if (lf == nullptr)
        abort();
    int handlerLine = 0;
    for (int rc = 0; rc != 2;) {
        wmc_eventrec_t* r = nullptr;
        rc = _wmc_get_event_record_by_handler(lf, &handlerLine, &r);
        if ((rc == 0) != (r != nullptr))
            abort();
        dok::freeEventRecord(r);
    }
    _closefile_(lf);
    return 0;
}
