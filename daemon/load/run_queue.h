// The run-queue samplers: the runnable threads of the process table, and the
// kernel's own load averages.
#pragma once

#include <string_view>

// The instantaneous run queue: the number of runnable threads besides the
// sampler's own (0 when nothing else runs, and when the process table cannot
// be listed, which is logged). A thread counts when its state is 'R' and its
// process has a resident set (kernel threads have none).
float queueLength(void);

// 0 with *rq the instantaneous run queue (queueLength) and *avg1, *avg15 the
// kernel's 1- and 15-minute load averages from "/proc/loadavg"; -1, logged,
// with the outputs untouched when the averages cannot be read.
int queueLengthEx(float* rq, float* avg1, float* avg15);

namespace dok {

// What the run queue takes of one "/proc/<pid>/stat" or task stat line.
struct TaskStat {
    char state;    // field 3
    long threads;  // field 20
    long rss;      // field 24, resident pages
};

// Reads the fields of a stat line, counted after its last ')' so that a
// command name holding blanks or parentheses shifts nothing; false when the
// line ends before field 24.
bool parseTaskStat(std::string_view line, TaskStat* out);

}  // namespace dok
