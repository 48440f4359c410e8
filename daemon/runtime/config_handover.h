// What the cluster model uses of the configuration a master hands over to
// other hosts, before that exchange is built: the least state, with its final
// names, each to be replaced in place by the part that builds it.
#pragma once

// Set while this host re-reads configuration handed over by the master; it
// silences the resource-map warnings the host would only repeat. Changed
// through dok::hideRepeatedWarnings.
extern int hiddenLog;

namespace dok {
// Silences (true) or lets through (false) the warnings a re-read of the
// master's configuration would only repeat: hiddenLog.
void hideRepeatedWarnings(bool hide);

// Puts the repeated-warnings switch back as in a new process.
void resetConfigHandover(void);
}  // namespace dok
