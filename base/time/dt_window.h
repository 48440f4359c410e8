// The desktop-cluster window: one process-wide weekly window (parameter
// QAL_DT_CLUSTER_WINDOW) during which the cluster's hosts are lent to it.
#pragma once

// Builds the desktop window from QAL_DT_CLUSTER_WINDOW once. 1 when it is
// built; 0 when the parameter is unset or its expression is bad (a later call
// tries again).
int createDesktopClusterWindow(void);

// 1 when the desktop window could be built, else 0; decided at the first call
// and kept for the life of the process.
int isDesktopCluster(void);

// The desktop window's state now: 1 open, 2 closed (also when it was never built).
int getDesktopClusterWindowStatus(void);
namespace dok {
constexpr int kWindowOpen = 1;
constexpr int kWindowClosed = 2;
}  // namespace dok

// Seconds between re-evaluations of the window (QAL_DT_CLUSTER_EVALUATE_INTERVAL,
// 1800 when unset or below 1); read once.
int getDesktopClusterEvalInterval(void);

// Logs the window and the interval when this is a desktop cluster.
void logDeskopClusterParam(void);

// 1 when QAL_DT_CLUSTER_DISPATCH_WINDOW_ENH is "Y" in either case, else 0.
int isDesktopClusterWindow_Enh(void);

namespace dok {
// The window and the settings read once, as in a new process: nothing built,
// nothing decided.
void resetDesktopClusterWindow(void);
}  // namespace dok
