// The main of every benchmark program: Google Benchmark's own run, except
// that a run in which any case stopped with an error (SkipWithError) exits
// with status 1, so that a benchmark that breaks fails the test suite's run
// of it instead of printing its error under a status of 0.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

// The display reporter the flags choose, counting the runs that errored.
template <class Base>
class CountingErrors : public Base {
public:
    using Base::Base;
    void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
        for (const auto& r : runs)
            if (r.error_occurred) {
                errors++;
                fprintf(stderr, "%s: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
            }
        Base::ReportRuns(runs);
    }
    int errors = 0;
};

// The value of --name=value among the arguments ("true" for a bare --name),
// "" when absent.
std::string flag(int argc, char** argv, const char* name) {
    const std::string bare = std::string("--") + name, prefix = bare + "=";
    std::string value;
    for (int i = 1; i < argc; i++) {
        if (argv[i] == bare)
            value = "true";
        else if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            value = argv[i] + prefix.size();
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string format = flag(argc, argv, "benchmark_format");
    const std::string tabular = flag(argc, argv, "benchmark_counters_tabular");
    const std::string color = flag(argc, argv, "benchmark_color");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    int errors = 0;
    if (format == "json") {
        CountingErrors<benchmark::JSONReporter> reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        errors = reporter.errors;
    } else if (format == "csv") {
        // Still offered by the flag, though marked for removal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        CountingErrors<benchmark::CSVReporter> reporter;
#pragma GCC diagnostic pop
        benchmark::RunSpecifiedBenchmarks(&reporter);
        errors = reporter.errors;
    } else {
        int options = benchmark::ConsoleReporter::OO_None;
        const bool colored = color == "true" || color == "yes" || color == "1" ||
                             ((color.empty() || color == "auto") && isatty(STDOUT_FILENO));
        if (colored)
            options |= benchmark::ConsoleReporter::OO_Color;
        if (tabular == "true" || tabular == "yes" || tabular == "1")
            options |= benchmark::ConsoleReporter::OO_Tabular;
        CountingErrors<benchmark::ConsoleReporter> reporter(
            static_cast<benchmark::ConsoleReporter::OutputOptions>(options));
        benchmark::RunSpecifiedBenchmarks(&reporter);
        errors = reporter.errors;
    }
    benchmark::Shutdown();
    if (errors > 0) {
        fprintf(stderr, "%d benchmark run(s) ended with an error\n", errors);
        return 1;
    }
    return 0;
}
