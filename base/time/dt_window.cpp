// The desktop-cluster window and its cached settings (see dt_window.h).
// Filled on first use without a lock: the daemon asks from its main thread only.
#include "base/time/dt_window.h"

#include <climits>
#include <cstdlib>
#include <strings.h>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "base/time/time_window.h"

namespace {

// One static window and three cached answers serve the whole process. isDesktopCluster triggers
// the build through createDesktopClusterWindow, and the status query then reads the same window.
// For the flag and the interval -1 means not yet decided, while created stays 0 until a build
// succeeds. resetDesktopClusterWindow returns all of it to that starting state.
timeWindow_t desktopWindow;
int created = 0;
int desktopFlag = -1;
int evalInterval = -1;

constexpr int kDefaultEvalInterval = 1800;

// Frees what a failed build left in the window, so that a retry starts empty.
void clearWindow() {
    for (windowInterval_t*& head : desktopWindow.week) {
        delWindow(head);
        head = nullptr;
    }
    free(desktopWindow.expr);
    desktopWindow.expr = nullptr;
    desktopWindow.nextEdge = 0;
}

}  // namespace

int createDesktopClusterWindow(void) {
    static const char fname[] = "getDesktopWindow";
    // Only success ends the work here; after a failure created is 0 and the parameter is read
    // again.
    if (created != 0)
        return created;
    const char* expr = genParams_[GP_QAL_DT_CLUSTER_WINDOW].value;
    if (expr != nullptr) {
        // createTimeWindow overwrites the list heads without freeing them, so anything still held
        // must go first.
        clearWindow();
        created = createTimeWindow(expr, &desktopWindow);
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, "%s: Desktop Cluster using time window (%s)", fname, expr);
        if (created != 1) {
            kx_syslog(LOG_ERR, "%s: failed to create Desktop time window", fname);
            clearWindow();
        }
    } else if (dok::debugOn(LC_TRACE)) {
        kx_syslog(LOG_DEBUG, "%s: no Desktop time window configured", fname);
    }
    return created;
}

int isDesktopCluster(void) {
    // A failed build is remembered as 0 too, so a later successful createDesktopClusterWindow does
    // not change this answer until the reset.
    if (desktopFlag == -1)
        desktopFlag = createDesktopClusterWindow() == 1 ? 1 : 0;
    return desktopFlag;
}

int getDesktopClusterWindowStatus(void) {
    return getWindowStatus(&desktopWindow);
}

int getDesktopClusterEvalInterval(void) {
    static const char fname[] = "getDesktopClusterEvalInterval";
    const char* value = genParams_[GP_QAL_DT_CLUSTER_EVALUATE_INTERVAL].value;
    if (evalInterval == -1 && value != nullptr) {
        // atoi's reading, without its undefined result for huge numbers.
        long v = strtol(value, nullptr, 10);
        // Clamped before the cast so the value fits an int: "-5" becomes 0 here and then 1800
        // below, while "900" stays 900.
        evalInterval = v > INT_MAX ? INT_MAX : (v < 0 ? 0 : (int)v);
    }
    // Also catches the -1 left by an unset parameter; storing the default means later calls no
    // longer read the parameter.
    if (evalInterval < 1)
        evalInterval = kDefaultEvalInterval;
    if (dok::debugOn(LC_TRACE))
        kx_syslog(LOG_DEBUG, "%s: returning eval interval <%d>", fname, evalInterval);
    return evalInterval;
}

void logDeskopClusterParam(void) {
    static const char fname[] = "logDeskopClusterParam";
    if (isDesktopCluster() != 1)
        return;
    const char* expr = genParams_[GP_QAL_DT_CLUSTER_WINDOW].value;
    if (expr != nullptr)
        kx_syslog(LOG_WARNING, "%s: Time window is [%s]", fname, expr);
    kx_syslog(LOG_INFO, "%s: Reevaluation interval is %d seconds", fname,
              getDesktopClusterEvalInterval());
}

void dok::resetDesktopClusterWindow(void) {
    // Frees the lists and the expression before created is cleared, leaving an empty window that
    // reads as closed.
    clearWindow();
    created = 0;
    desktopFlag = -1;
    evalInterval = -1;
}

int isDesktopClusterWindow_Enh(void) {
    const char* value = genParams_[GP_QAL_DT_CLUSTER_DISPATCH_WINDOW_ENH].value;
    return value != nullptr && strcasecmp(value, "Y") == 0 ? 1 : 0;
}
