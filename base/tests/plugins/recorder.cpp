// Test event plug-in that appends every call it receives to a file. Its
// argument text is "<name> <file> [<mode>]"; the mode makes it misbehave:
// "fail" (initialisation answers 1), "noname" (no name), "notrigger" (no
// trigger function). An argument text of one word is the name alone, and the
// file is then the one EVENT_RECORD_FILE names in the environment, so that a
// test can load it with arguments chosen for another purpose.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/event_plugin.h"

namespace {

std::string recordFile;
eventServices_t* svc = nullptr;

void record(const std::string& line) {
    FILE* f = fopen(recordFile.c_str(), "a");
    if (f == nullptr)
        return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

int trigger(const char* component, int code, const char* name, int level, int argc,
            const char** argv) {
    const char* levelName = "?";
    svc->event_getname4level((unsigned)level, &levelName);
    std::string line = "trigger " + std::string(component) + " " + std::to_string(code) + " " +
                       name + " " + levelName + " " + std::to_string(argc);
    for (int i = 0; i < argc; i++)
        line += std::string(" ") + argv[i];
    record(line);
    return 0;
}

int fini(eventPluginInfo_t* info) {
    record(std::string("fini ") + (info->name != nullptr ? info->name : "(null)"));
    return 0;
}

}  // namespace

extern "C" int event_plugin_initialize(eventServices_t* services, const char* arg,
                                       eventPluginInfo_t* info) {
    char name[64] = "", file[512] = "", mode[32] = "ok";
    int words = arg != nullptr ? sscanf(arg, "%63s %511s %31s", name, file, mode) : 0;
    const char* envFile = getenv("EVENT_RECORD_FILE");
    if (words == 1 && envFile != nullptr)
        snprintf(file, sizeof file, "%s", envFile);
    else if (words < 2)
        return 1;
    svc = services;
    recordFile = file;
    record(std::string("init ") + name + " " + mode);
    info->fini = fini;
    if (strcmp(mode, "fail") == 0)
        return 1;  // a failing plug-in releases what it made; fini must not run
    if (strcmp(mode, "noname") != 0)
        info->name = services->strdup(name);
    if (strcmp(mode, "notrigger") != 0)
        info->trigger = trigger;
    return 0;
}
