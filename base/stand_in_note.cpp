// The stand-ins' report of their calls (see stand_in_note.h).
#include "base/stand_in_note.h"

#include "base/seams.h"

void (*dokStandInCallHook)(const char* standIn, const char* detail) = nullptr;

void dok::noteStandInCall(const char* standIn, const char* detail) {
    if (dokStandInCallHook != nullptr)
        dokStandInCallHook(standIn != nullptr ? standIn : "", detail != nullptr ? detail : "");
}
