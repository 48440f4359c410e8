// Tests of the kernel-counter samplers: CPU time, paging and I/O rates,
// memory and swap, /tmp, their refresh cadences and their failure values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <sys/statfs.h>
#include <vector>

#include "comm/wire/announce_msg.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/cluster_params.h"
#include "daemon/tests/load_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using daemontest::LoadSamplerTest;
using dok::test::FakeProc;
using dok::test::ScopedHook;

// Runs the kernel-counter samplers against fake /proc files and a hooked statfs, so that expected
// figures follow from the text just written. The samplers keep state between calls: the previous
// counters, the smoothed rates, the CPU baseline, the last memory, swap and /tmp figures and the
// place in the refresh cadence. The order of calls inside a test therefore matters: a test
// typically writes a file, samples, rewrites the file and samples again. Tests that need a first
// reading again midway call resetKernelStats or set the CPU baseline themselves.
class KernelStats : public LoadSamplerTest {
protected:
    // The arguments come swap first, while the file lists the page counters first. Paging follows
    // the swap pair, so a test can move one pair and leave the other still.
    void vmstat(long swapIn, long swapOut, long pageIn, long pageOut) {
        proc.write("/proc/vmstat", "nr_free_pages 1234\npgpgin " + std::to_string(pageIn) + "\npgpgout " +
                                       std::to_string(pageOut) + "\npswpin " + std::to_string(swapIn) +
                                       "\npswpout " + std::to_string(swapOut) + "\n");
    }
    // Figures are in kB, as the kernel writes them. MemTotal and SwapTotal are fixed, so only the
    // free, buffer and cache figures can change a result.
    void meminfo(long long memFree, long long buffers, long long cached, long long swapFree = 0) {
        proc.write("/proc/meminfo", "MemTotal:       16318412 kB\nMemFree:        " + std::to_string(memFree) +
                                        " kB\nBuffers:        " + std::to_string(buffers) +
                                        " kB\nCached:         " + std::to_string(cached) +
                                        " kB\nSwapTotal:      4194300 kB\nSwapFree:       " +
                                        std::to_string(swapFree) + " kB\n");
    }
};

// Expected values go through the samplers' own smoothing function and constant, so the tests pin
// the rate fed in and the value kept, not the weight.
float smoothed(float kept, float rate) {
    return dok::smoothLoad(kept, rate, dok::kRateSmoothing);
}

// Both counters of each pair fall by 300, which is 600 over 10 s: paging smooths in +60 and I/O
// -60.
TEST_F(KernelStats, PagingTakesTheAbsoluteChangeAndIoTheSignedOne) {
    int nDisks = 0;
    vmstat(600, 400, 600, 400);
    EXPECT_EQ(getpaging(10.0), 0.0f) << "the first reading only keeps the counters";
    EXPECT_EQ(dok::ioRate(10.0, &nDisks), 0.0f) << "the first reading smooths a rate of 0";
    EXPECT_EQ(nDisks, 1);

    vmstat(300, 100, 300, 100);
    float pg = getpaging(10.0);
    float io = dok::ioRate(10.0, &nDisks);
    EXPECT_FLOAT_EQ(pg, smoothed(0.0f, 60.0f));
    EXPECT_FLOAT_EQ(io, smoothed(0.0f, -60.0f));
    EXPECT_LT(io, 0.0f);

    // Unchanged counters are a rate of 0, which is still smoothed into the kept value: the result
    // decays from pg and io instead of dropping to 0 at once.
    vmstat(300, 100, 300, 100);
    EXPECT_FLOAT_EQ(getpaging(10.0), smoothed(pg, 0.0f));
    EXPECT_FLOAT_EQ(dok::ioRate(10.0, &nDisks), smoothed(io, 0.0f));
}

// A disk count of 0 becomes 1 at the first reading, as the test above shows; a count already set,
// here 3, must not be overwritten.
TEST_F(KernelStats, FirstIoReadingKeepsAKnownDiskCount) {
    vmstat(0, 0, 10, 10);
    int nDisks = 3;
    dok::ioRate(10.0, &nDisks);
    EXPECT_EQ(nDisks, 3);
    dok::resetKernelStats();
    // This host's node unknown: nothing to complete.
    EXPECT_EQ(getIoRate(10.0), 0.0f);
}

TEST_F(KernelStats, RatesNeedAnIntervalToSpreadTheChangeOver) {
    int nDisks = 1;
    vmstat(0, 0, 0, 0);
    getpaging(10.0);
    dok::ioRate(10.0, &nDisks);
    vmstat(500, 500, 500, 500);
    // NaN is listed because every ordered comparison with it is false, so a plain test for
    // interval <= 0 would let it through.
    for (double interval : {0.0, -5.0, std::nan("")}) {
        EXPECT_EQ(getpaging(interval), 0.0f) << interval;
        EXPECT_EQ(dok::ioRate(interval, &nDisks), 0.0f) << interval;
    }
    // The change already seen does not come back at the next interval.
    vmstat(600, 500, 600, 500);
    // The calls without a usable interval still took in the counters at 500. Only the 100 since
    // then counts, 100 / 10 = 10; measured from the zeros it would be 1100 / 10 = 110.
    EXPECT_FLOAT_EQ(getpaging(10.0), smoothed(0.0f, 10.0f));
    EXPECT_FLOAT_EQ(dok::ioRate(10.0, &nDisks), smoothed(0.0f, 10.0f));
}

TEST_F(KernelStats, UnreadableCountersChangeNothing) {
    dok::test::LogCapture log;
    EXPECT_EQ(getpaging(10.0), 0.0f);
    EXPECT_EQ(getIoRate(10.0), 0.0f);
    EXPECT_TRUE(log.contains("getPage: fopen(/proc/vmstat) failed, No such file or directory.")) << log.text();
    // The first successful reading is still the first.
    vmstat(1000, 0, 1000, 0);
    // The failed calls left no zero counters behind: otherwise the 1000 would show here as a rate
    // of 100.
    EXPECT_EQ(getpaging(10.0), 0.0f);
    vmstat(1100, 0, 1000, 0);
    EXPECT_FLOAT_EQ(getpaging(10.0), smoothed(0.0f, 10.0f));
}

TEST_F(KernelStats, CounterNamesMatchExactlyAndMissingLinesKeepTheCallersValue) {
    proc.write("/proc/vmstat", "pswpin_extra 5\npswpin 7\npswpoutx 9\npgpgin 11\nPGPGOUT 12\n");
    double a = -1, b = -1;
    // The last argument picks the pair: 1 reads pswpin and pswpout, 0 reads pgpgin and pgpgout.
    // Longer names and other letter case do not match, so b keeps its -1 both times.
    ASSERT_EQ(getPage(&a, &b, 1), 0);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, -1);
    a = b = -1;
    ASSERT_EQ(getPage(&a, &b, 0), 0);
    EXPECT_EQ(a, 11);
    EXPECT_EQ(b, -1);
}

TEST_F(KernelStats, CpuTimeSumsItsFieldsPerProcessorThread) {
    struct Case {
        const char* name;
        const char* stat;
        int cores, threads;
        double idle, total;
    };
    // With seven fields or more the first seven are summed: 10+20+30+400+5+6+7 = 478, and the
    // per-processor lines are ignored. With fewer than seven only four count, giving 460. Two
    // cores of two threads divide both figures by 4: 400 / 4 = 100 and 478 / 4 = 119.5. The total
    // of 1 when no time passed is not divided, and keeps a share taken of it from dividing by
    // zero.
    const Case cases[] = {
        {"seven fields", "cpu  10 20 30 400 5 6 7 8 9 10\ncpu0 1 2 3 4\n", 1, 1, 400, 478},
        {"four fields", "cpu  10 20 30 400\n", 1, 1, 400, 460},
        {"five fields sum the first four", "cpu  10 20 30 400 99\n", 1, 1, 400, 460},
        {"divided by cores times threads", "cpu  10 20 30 400 5 6 7\n", 2, 2, 100, 119.5},
        {"an unknown count divides by nothing", "cpu  10 20 30 400 5 6 7\n", 0, -1, 400, 478},
        {"no time passed gives a total of 1", "cpu  0 0 0 0 0 0 0\n", 4, 2, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good reading becomes the next baseline, so it is set back to zero for each case; the
        // results are then the plain sums.
        dok::setCpuTimeBaseline(0, 0);
        proc.write("/proc/stat", c.stat);
        double idle = -1, total = -1;
        ASSERT_EQ(dok::cpuTimePerThread(&idle, &total, c.cores, c.threads), 0);
        EXPECT_DOUBLE_EQ(idle, c.idle);
        EXPECT_DOUBLE_EQ(total, c.total);
    }
}

TEST_F(KernelStats, CpuTimeMeasuresFromTheLastGoodReading) {
    // The baseline is idle 100, total 400. The line sums to 650 with 150 idle, which leaves 250
    // and 50.
    dok::setCpuTimeBaseline(100, 400);
    proc.write("/proc/stat", "cpu  300 0 200 150 0 0 0\n");
    double idle = -1, total = -1;
    ASSERT_EQ(cpuTime(&idle, &total), 0);
    EXPECT_EQ(idle, 50);
    EXPECT_EQ(total, 250);

    struct Failure {
        const char* name;
        std::function<void()> make;
        const char* line;
    };
    // Writing /proc/stat/x makes /proc/stat a directory: it opens, and the read is what fails. A
    // file that reads well but has no cpu line is reported as an invalid argument.
    const Failure failures[] = {
        {"no file", [&] { proc.remove("/proc/stat"); }, "cpuTime: open(/proc/stat) failed, No such file or directory."},
        {"a folder", [&] { proc.write("/proc/stat/x", ""); }, "cpuTime: read(/proc/stat) failed, Is a directory."},
        {"no cpu line", [&] { proc.write("/proc/stat", "intr 1 2 3\n"); }, "cpuTime: read(/proc/stat) failed, Invalid argument."},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // The step before may have left a file or a directory at this path, and either would get
        // in the way of the next one.
        proc.remove("/proc/stat");
        f.make();
        dok::test::LogCapture log;
        idle = total = -7;
        EXPECT_EQ(cpuTime(&idle, &total), -1);
        EXPECT_EQ(idle, -7);
        EXPECT_EQ(total, -7);
        EXPECT_TRUE(log.contains(f.line)) << log.text();
    }
    proc.remove("/proc/stat");
    proc.write("/proc/stat", "cpu  300 0 200 160 0 0 0\n");
    ASSERT_EQ(cpuTime(&idle, &total), 0);
    // Idle 160 and total 660 against the 150 and 650 of the last good reading: the three failures
    // did not move the baseline.
    EXPECT_EQ(idle, 10);
    EXPECT_EQ(total, 10);
}

TEST_F(KernelStats, MeminfoTakesExactNamesAndKeepsAbsentFigures) {
    proc.write("/proc/meminfo", "MemFree: 100 kB\nSwapTotal: 4096 kB\n");
    ASSERT_EQ(readMeminfo(), 0);
    // None of the four MemFree look-alikes is taken: a longer name, lower case, no colon, no
    // number. So 100 stays from the first file, as does SwapTotal, which is absent here. A missing
    // kB, as for Cached, does no harm.
    proc.write("/proc/meminfo",
               "MemFreeX: 5 kB\nmemfree: 6 kB\nMemFree 7 kB\nMemFree:\nBuffers: 8 kB\nCached: 9\n");
    ASSERT_EQ(readMeminfo(), 0);
    const dok::MeminfoFigures& m = dok::meminfo();
    EXPECT_EQ(m.memFree, 100);
    EXPECT_EQ(m.buffers, 8);
    EXPECT_EQ(m.cached, 9);
    EXPECT_EQ(m.swapTotal, 4096);
}

TEST_F(KernelStats, AvailableMemory) {
    float extra[11] = {};
    ScopedHook<float*> extraHook(extraload, extra);
    ScopedHook<int> indices(allInfo.numIndx, 11);
    struct Case {
        const char* name;
        int unit;
        long long memFree, buffers, cached;
        float extraMem, factor;
        int want;
    };
    // Free, buffers and cache are added and 2 MB held back: 1048576 kB is 1024 MB, giving 1022, or
    // 1048576 - 2048 = 1046528 in kB. Extra load is in megabytes whatever the unit: -1 times 2
    // takes 2048 kB more, giving 1044480. The -100.7 costs only 100, giving 922 and not 921.
    const Case cases[] = {
        {"1 GB free, no unit", 0, 1048576, 0, 0, 0, 0, 1022},
        {"unit unset", -1, 1048576, 0, 0, 0, 0, 1022},
        {"buffers and cache count", 0, 524288, 262144, 262144, 0, 0, 1022},
        {"kilobytes", 1, 1048576, 0, 0, 0, 0, 1046528},
        {"megabytes", 2, 1048576, 0, 0, 0, 0, 1022},
        {"gigabytes", 3, 1048576, 0, 0, 0, 0, 1},
        {"below 2 MB gives 0", 0, 1024, 0, 0, 0, 0, 0},
        {"extra load times the factor", 0, 1048576, 0, 0, -100, 1, 922},
        {"extra load without a factor", 0, 1048576, 0, 0, -100, 0, 1022},
        {"negative extra load in a unit", 2, 1048576, 0, 0, -100.7f, 1, 922},
        {"extra load converted to kilobytes", 1, 1048576, 0, 0, -1, 2, 1044480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unifiedUnit = c.unit;
        extra[dok::MEM] = c.extraMem;
        meminfo(c.memFree, c.buffers, c.cached);
        EXPECT_EQ(realMem(c.factor), c.want);
    }
}

TEST_F(KernelStats, FreeSwap) {
    struct Case {
        int unit;
        float want;
    };
    for (const Case& c : {Case{0, 2048.0f}, Case{-1, 2048.0f}, Case{2, 2048.0f}, Case{3, 2.0f}, Case{1, 2097152.0f}}) {
        SCOPED_TRACE(c.unit);
        // getswap reads the file only at every third call, so without the reset the next unit
        // would get a value kept from the one before.
        dok::resetKernelStats();
        unifiedUnit = c.unit;
        meminfo(0, 0, 0, 2097152);
        EXPECT_FLOAT_EQ(getswap(), c.want);
    }
}

TEST_F(KernelStats, SwapAndTmpAreReadAtTheirCadence) {
    struct statfs fs{};
    // A lambda with captures does not convert to a plain function pointer, so the hook reaches the
    // local struct through a static.
    static struct statfs* current;
    current = &fs;
    ScopedHook<int (*)(const char*, struct statfs*)> statfsHook(dokStatfsHook, [](const char*, struct statfs* out) {
        *out = *current;
        return 0;
    });
    fs.f_bsize = 4096;
    std::vector<int> swapReads, tmpReads;
    for (int call = 1; call <= 18; call++) {
        // Call n offers n megabytes of swap and of /tmp (256 * n blocks of 4096 bytes), so a
        // result equal to the call number proves a fresh reading, and a kept value shows an
        // earlier number.
        meminfo(0, 0, 0, 1024L * call);
        fs.f_bavail = 256L * call;  // call megabytes
        if (getswap() == static_cast<float>(call))
            swapReads.push_back(call);
        if (tmpspace() == static_cast<float>(call))
            tmpReads.push_back(call);
    }
    EXPECT_EQ(swapReads, (std::vector<int>{1, 4, 7, 10, 13, 16}));
    EXPECT_EQ(tmpReads, (std::vector<int>{1, 9, 17}));
}

TEST_F(KernelStats, TmpSpaceKeepsItsValueWhenStatfsFails) {
    struct statfs fs{};
    static struct statfs* current;
    static int fail;
    current = &fs;
    fail = 0;
    ScopedHook<int (*)(const char*, struct statfs*)> statfsHook(dokStatfsHook, [](const char* path, struct statfs* out) {
        // The path asked for lies under the fake root, while the log line names plain /tmp.
        EXPECT_EQ(std::string(path), std::string(kxKernelFileRoot_) + "/tmp");
        if (fail != 0) {
            errno = fail;
            return -1;
        }
        *out = *current;
        return 0;
    });
    // At this exchange interval every call reads again, so each step below sees the statfs answer
    // just set.
    ScopedHook<float> everyCall(exchIntvl, 200.0f);
    fs.f_bsize = 4096;
    fs.f_bavail = 2048;
    EXPECT_FLOAT_EQ(tmpspace(), 8.0f);
    fail = EACCES;
    {
        dok::test::LogCapture log;
        EXPECT_FLOAT_EQ(tmpspace(), 8.0f);
        EXPECT_TRUE(log.contains("tmpspace(): statfs(/tmp) failed, Permission denied.")) << log.text();
    }
    fail = 0;
    fs.f_bsize = 0;
    EXPECT_FLOAT_EQ(tmpspace(), 8.0f) << "a block size of 0 tells nothing";
    // Blocks larger than a megabyte still count in full: 3 blocks of 2 MB are 6.
    fs.f_bsize = 1 << 21;
    fs.f_bavail = 3;
    EXPECT_FLOAT_EQ(tmpspace(), 6.0f);
    // No free blocks is a real answer and replaces the kept value, unlike a block size of 0.
    fs.f_bavail = 0;
    EXPECT_FLOAT_EQ(tmpspace(), 0.0f);
}

// Every sampler's failure value when its kernel file cannot be read; none of
// them ends the process.
TEST_F(KernelStats, UnreadableFilesGiveTheFailureValues) {
    meminfo(1048576, 0, 0, 2097152);
    ASSERT_FLOAT_EQ(getswap(), 2048.0f);
    proc.remove("/proc/meminfo");
    dok::test::LogCapture log;
    EXPECT_EQ(readMeminfo(), -1);
    EXPECT_EQ(realMem(0.0f), 0);
    EXPECT_TRUE(log.contains("readMeminfo: fopen(/proc/meminfo) failed, No such file or directory.")) << log.text();
    // The ASSERT above was the first call and read the file. Calls two and three return the kept
    // value, and the fourth is due to read and fails.
    EXPECT_FLOAT_EQ(getswap(), 2048.0f) << "kept between refreshes";
    EXPECT_FLOAT_EQ(getswap(), 2048.0f);
    EXPECT_EQ(getswap(), 0.0f) << "the failed refresh";
    EXPECT_FLOAT_EQ(getswap(), 2048.0f) << "the old value stays kept";
    double a = 5, b = 6;
    EXPECT_EQ(getPage(&a, &b, 1), -1);
    // The caller's 5 and 6 are left alone when the file cannot be opened.
    EXPECT_EQ(a + b, 11);
}

}  // namespace
