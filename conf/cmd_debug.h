// The log of a command-line tool: its directory, mask, debug classes and
// timing level come from the command-debugging keys.
#pragma once

// Reads QAL_DEBUG_CMD, QAL_TIME_CMD, QAL_CMD_LOGDIR, QAL_CMD_LOG_MASK and
// QAL_LOG_MASK from the environment file and the environment, opens the log
// of the command (named after the last component of the path, "kxcmd" for
// null) in QAL_CMD_LOGDIR, or on standard error when no directory is set,
// with the mask of QAL_CMD_LOG_MASK or else QAL_LOG_MASK, and sets the debug
// classes and timing level. 0, or -1 when the environment cannot be read (a
// missing environment file is then reported on standard error).
int _kx_initdebug(const char* cmdPath);
