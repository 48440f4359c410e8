// Reading the provisioning module's XML configuration as the daemon does at
// every start and reconfiguration: 1,000 VY templates and 200 hypervisor
// resource groups of 50 hosts each.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "comm/names/name_service.h"
#include "provision/wmc_conf.h"
#include "provision/wmc_params.h"

namespace {

// Writes a hosts file and an XML configuration under /tmp, points the name service at that hosts
// file, and then times repeated load, check and unload cycles of the configuration. The two
// writers must agree on the host names, since the groups list names that the hosts file has to
// contain. Setup and removal of the files stay outside the timed loop, and the module's log lines
// go to a callback that drops them.
void quiet(int, const char*, va_list) {}

// The cluster's hosts file names every group member, as the daemon's would.
std::string writeHostsFile() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array, not a pointer
    // to a literal.
    char dir[] = "/tmp/dok-bench-hosts-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    std::string text;
    // The index is spread over the last three octets: host 9999 gives 9999/65536+1 = 1, 9999/256 =
    // 39 and 9999%256 = 15, hence 10.1.39.15.
    for (int i = 0; i < 10000; i++)
        text += "10." + std::to_string(i / 65536 + 1) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + " host" + std::to_string(i) + ".example\n";
    std::string path = std::string(dir) + "/hosts";
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size())
        abort();
    fclose(f);
    return dir;
}

std::string writeConfiguration() {
    std::string doc = "<?xml version=\"1.0\"?>\n<vy_conf>\n<Templates>\n";
    for (int i = 0; i < 1000; i++) {
        // The modulus makes ten templates share each VANTO_TemplateName, while the template names
        // stay unique.
        doc += "<Template><Name>tmpl" + std::to_string(i) + "</Name><VANTO_TemplateName>vanto" +
               std::to_string(i % 100) + "</VANTO_TemplateName><PostProvisioningScriptName>setup" +
               std::to_string(i) + ".sh</PostProvisioningScriptName><PostProvisioningScriptArguments>-v" +
               "</PostProvisioningScriptArguments><Description>template " + std::to_string(i) +
               "</Description></Template>\n";
    }
    doc += "</Templates>\n<ResourceGroupConf><HypervisorResGrps>\n";
    for (int g = 0; g < 200; g++) {
        doc += "<ResourceGroup><Name>grp" + std::to_string(g) + "</Name><Template>tmpl" + std::to_string(g) +
               "</Template><MembersAreAlsoPhysicalHosts>y</MembersAreAlsoPhysicalHosts><MembersAllowedToSwitch>";
        // Group g takes hosts g*50 to g*50+49, so the groups do not overlap and group 199 ends at
        // host9999, the last name in the hosts file.
        for (int h = 0; h < 50; h++)
            doc += "<Host>host" + std::to_string(g * 50 + h) + ".example</Host>";
        doc += "</MembersAllowedToSwitch></ResourceGroup>\n";
    }
    doc += "</HypervisorResGrps></ResourceGroupConf>\n<ParametersConf><Parameter name=\"VY_CONNECT_STRING\">"
           "<Value>admin::x</Value></Parameter></ParametersConf>\n</vy_conf>\n";
    char path[] = "/tmp/dok-bench-vyconf-XXXXXX";
    int fd = mkstemp(path);
    // A short write counts as failure too, as a truncated document would not be the one to
    // measure.
    if (fd < 0 || write(fd, doc.data(), doc.size()) != static_cast<ssize_t>(doc.size()))
        abort();
    close(fd);
    return path;
}

void BM_ReadConfiguration(benchmark::State& state) {
    // Host names resolve from the hosts file only.
    setenv("DISABLE_HNAME_SERVER", "1", 1);
    std::string hostsDir = writeHostsFile();
    nsInitParams ns = {};
    ns.hostsDir = hostsDir.c_str();
    ns_init_(&ns);
    std::string path = writeConfiguration();
    wmc_init_params_t init = {};
    init.log_callback = quiet;
    for (auto _ : state) {
        // Settings are built and freed in every iteration, so their cost is part of the measured
        // time.
        _wmc_gparam_init(&_gparams, &init);
        // The group count is looked at only after a successful read; it must equal the 200 groups
        // written.
        if (wmc_init_rv_conf(path.c_str(), &_gparams) != 0 || wmc_conf_hv_rg_count() != 200)
            state.SkipWithError("the configuration was not read");
        wmc_fini_rv_conf();
        _wmc_gparam_free(&_gparams);
    }
    unlink(path.c_str());
    unlink((hostsDir + "/hosts").c_str());
    // rmdir removes only an empty directory, so the hosts file has to go first.
    rmdir(hostsDir.c_str());
}
BENCHMARK(BM_ReadConfiguration)->Unit(benchmark::kMillisecond);

}  // namespace
