// The provisioning XML configuration over small documents: parameters with
// their bounds and messages, the cross-checks, provisionable resources, the
// template and group sections, the connect string and hostile documents.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#include "conf/builtin_res.h"
#include "conf/records.h"
#include "provision/wmc_conf.h"
#include "provision/wmc_params.h"
#include "resreq/name_tables.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace dok::test {
namespace {

// Has the module read small XML documents and checks the settings, tables and messages that come
// out. A test builds its text with param and value, the fixture writes it to a temporary file and
// calls wmc_init_rv_conf, and the module fills _gparams while its log callback collects messages
// in lines. Reading again within a test needs wmc_fini_rv_conf first, which drops the
// configuration tables; the values in _gparams stay until _wmc_gparam_free, and several tests rely
// on that. WmcProvRes adds a resource table for the tests that classify resources.
std::vector<std::string> lines;
// Stores one formatted message per element and drops the level. Text beyond 4095 characters is cut
// off by vsnprintf.
void callback(int, const char* fmt, va_list ap) {
    char line[4096];
    vsnprintf(line, sizeof line, fmt, ap);
    lines.push_back(line);
}

// The second argument is raw XML and is not escaped. It can hold several Value elements, memsize
// elements or nothing at all.
std::string param(const std::string& key, const std::string& values) {
    return "<Parameter name=\"" + key + "\">" + values + "</Parameter>";
}
// The text is not escaped either, which lets the entity tests pass references such as "&x;". An
// empty text gives a Value element with no content.
std::string value(const std::string& v) {
    return "<Value>" + v + "</Value>";
}

class WmcConf : public ::testing::Test {
protected:
    // Starts each test from default parameters: init is zero except for the log callback, without
    // which lines would stay empty.
    void SetUp() override {
        lines.clear();
        env_.set("DISABLE_HNAME_SERVER", "1");
        wmc_init_params_t init = {};
        init.log_callback = callback;
        _wmc_gparam_init(&_gparams, &init);
    }
    // Also undoes the resource table, which the tests of this class do not build themselves, so
    // the derived fixture can use the same order: configuration, resource table, parameters.
    void TearDown() override {
        wmc_fini_rv_conf();
        wmc_finiProvisionableResTab();
        _wmc_gparam_free(&_gparams);
    }
    // One file name serves each read in a test. The messages quote it, so expected texts are built
    // from it.
    std::string path() const { return dir_ / "vy_conf.c1.xml"; }
    // Reads a document of its own text.
    int readDoc(const std::string& text) {
        // The old messages are dropped before the read, so lines holds what the latest document
        // caused and nothing from earlier ones.
        writeFile(path(), text);
        lines.clear();
        return wmc_init_rv_conf(path().c_str(), &_gparams);
    }
    // Reads <vy_conf> with the body and a connect string.
    int read(const std::string& body) {
        return readDoc("<vy_conf>\n" + body + "\n<ParametersConf>" + param("VY_CONNECT_STRING", value("a::b")) +
                       "</ParametersConf>\n</vy_conf>\n");
    }
    int readParams(const std::string& params) { return read("<ParametersConf>" + params + "</ParametersConf>"); }
    // The one line that contains text ("" when none or several).
    static std::string logged(const std::string& text) {
        std::string found;
        int n = 0;
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) {
                found = l;
                n++;
            }
        // Giving "" for repeated messages makes EXPECT_NE(logged(m), "") fail both when a message
        // is missing and when it is logged twice.
        return n == 1 ? found : "";
    }
    // The location most messages share. Messages that word it differently, such as those starting
    // with "reading file", are spelled out in the tests.
    std::string at(int line) const { return "Reading file <" + path() + "> at line <" + std::to_string(line) + ">"; }

    TempDir dir_;
    EnvGuard env_;
};

TEST_F(WmcConf, IntegerParametersTheirBoundsAndMessages) {
    // One row per parameter and text. field is a pointer to member, so a single loop can check
    // whichever setting the row is about. In message, "@" stands for the location of the Parameter
    // element.
    struct Case {
        std::string key, text;
        int wmc_gparams_t::*field;
        int expected;
        std::string message;  // "" when the value is accepted silently
    };
    // The rows probe both sides of each limit. For the failed-request threshold 2147483647 is
    // taken, but 2147483648 falls back to 5. A trailing blank makes a number invalid while a
    // leading one does not: "30 " gives the default 1800, " 30" gives 30. No limit is kept as -1
    // for the TTL and the lifetime but as INT_MAX for the time-outs, and INT_MAX itself is refused
    // as a time-out text.
    const Case cases[] = {
        {"VY_PROVISION_REQUEST_TIMEOUT", "0", &wmc_gparams_t::timeout_provisioning_request, INT_MAX,
         "_wmc_conf_param_timeout_prov_req: @, the specified timeout <0> is invalid, now the default value "
         "<2147483647> will be used"},
        {"VY_PROVISION_REQUEST_TIMEOUT", "2147483647", &wmc_gparams_t::timeout_provisioning_request, INT_MAX,
         "the specified timeout <2147483647> is invalid"},
        {"VY_PROVISION_REQUEST_TIMEOUT", "30 ", &wmc_gparams_t::timeout_provisioning_request, INT_MAX,
         "the specified timeout <30 > is invalid"},
        {"VY_VM_UNINSTALL_PERIOD", "0", &wmc_gparams_t::vm_uninstall_period, 0, ""},
        {"VY_MACHINE_MIN_TTL", "INFINIT", &wmc_gparams_t::host_ttl, -1, ""},
        {"VY_MACHINE_MIN_TTL", "forever", &wmc_gparams_t::host_ttl, 0,
         "_wmc_conf_param_min_ttl: @, the specified minimum TTL <forever> is invalid, now the default value <0> "
         "will be used"},
        {"VY_MACHINE_MAX_LIFETIME", "-5", &wmc_gparams_t::host_maxLifeTime, -1,
         "_wmc_conf_param_max_life_time: @, the specified max life time <-5> is invalid, now the default value "
         "<infinit> will be used"},
        {"VY_LIVEMIG_MAX_EXEC_TIME", "0", &wmc_gparams_t::livemig_max_exec_time, INT_MAX,
         "_wmc_conf_param_max_exec_time: @, the specified livemig max_exec_time <0> is invalid, now the default "
         "value <infinit> will be used"},
        {"VY_LIVEMIG_MAX_DOWN_TIME", "0", &wmc_gparams_t::livemig_max_down_time, 0, ""},
        {"VY_LIVEMIG_MAX_DOWN_TIME", "Infinit", &wmc_gparams_t::livemig_max_down_time, INT_MAX, ""},
        // Accepted by its reader (no M12), then never smaller than the time-out.
        {"VY_REPROVISION_GRACE_PERIOD", "2147483647", &wmc_gparams_t::reprovision_grace_period, 0,
         " wmc_check_rv_params_relation: VY_REPROVISION_GRACE_PERIOD (2147483647) must be smaller than "
         "VY_PROVISION_REQUEST_TIMEOUT (2147483647); setting to the default value (0)."},
        {"VY_REPROVISION_GRACE_PERIOD", "-1", &wmc_gparams_t::reprovision_grace_period, 0,
         "_wmc_conf_param_reprovision_grace_period: @,  Value <-1> of VY_REPROVISION_GRACE_PERIOD is not a "
         "non-negative integer between 0 and 2147483646; setting to the default value (0)."},
        {"VY_INVENTORY_UPDATE_INTERVAL", "0", &wmc_gparams_t::interval_updating_inventory, 15,
         "_wmc_conf_param_interval_updating_inventory: @, Value <0> of VY_INVENTORY_UPDATE_INTERVAL is not a "
         "non-negative integer between 1 and 2147483646; setting to the default value (15)"},
        {"VY_CLEAN_PERIOD", "30 ", &wmc_gparams_t::provisioning_clean_period, 1800,
         "_wmc_conf_param_prov_clean_period: @, the specified provision clean period <30 > is invalid, now the "
         "default value <1800> will be used"},
        {"VY_CLEAN_PERIOD", " 30", &wmc_gparams_t::provisioning_clean_period, 30, ""},
        {"VY_EVENT_FILES_MAX_NUM", "x", &wmc_gparams_t::max_event_files, 10,
         "the specified max event files <x> is invalid, now the default value <10> will be used"},
        {"VY_TIME_PERIOD_INELIGIBLE_TO_REPROVISION_BY_THRESHOLD", "0",
         &wmc_gparams_t::time_period_host_ineligible_by_threshold, 3600,
         "_wmc_conf_param_time_period_host_ineligible_by_threshold: @,  Value <0> of "
         "VY_TIME_PERIOD_INELIGIBLE_TO_REPROVISION_BY_THRESHOLD is not a positive integer between 1 and 2147483646; "
         "setting to the default value (3600)."},
        {"VY_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS", "2147483648",
         &wmc_gparams_t::host_ineligible_threshold_num_failed_requests, 5, "Value <2147483648> of"},
        {"VY_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS", "2147483647",
         &wmc_gparams_t::host_ineligible_threshold_num_failed_requests, INT_MAX, ""},
        {"VY_VM_UNINSTALL_PERIOD", "-1", &wmc_gparams_t::vm_uninstall_period, 1440,
         "_wmc_conf_param_get_uninstall_period: @, the specified VM uninstall period <-1> is invalid, now the default "
         "value <1440> will be used"},
        {"VY_PROVISION_REQUEST_UPDATE_INTERVAL", "2147483647", &wmc_gparams_t::interval_checking_prov_actions, 15,
         "_wmc_conf_param_interval_checking_prov_actions: @, Value <2147483647> of "
         "VY_PROVISION_REQUEST_UPDATE_INTERVAL is not a non-negative integer between 1 and 2147483646; setting to "
         "the default value (15)"},
        {"VY_PROVISION_REQUEST_MAX_FINISHED", "0", &wmc_gparams_t::max_finished_requests, 5000,
         "_wmc_conf_param_max_prov_fini: @, the specified max provision request finished <0> is invalid, now the "
         "default value <5000> will be used"},
        {"VY_EVENT_FILES_MIN_SWITCH_PERIOD", "-1", &wmc_gparams_t::min_switch_event_interval, 1800,
         "_wmc_conf_param_min_switch_interval: @, the specified min switch period <-1> is invalid, now the default "
         "value <1800> will be used"},
        {"VY_EVENT_FILES_MIN_SWITCH_PERIOD", "0", &wmc_gparams_t::min_switch_event_interval, 0, ""},
        {"VY_LIVEMIG_MAX_DOWN_TIME", "-1", &wmc_gparams_t::livemig_max_down_time, 0,
         "_wmc_conf_param_max_down_time: @, the specified livemig max_down_time <-1> is invalid, now the default "
         "value <0> will be used"},
        {"VY_LIVEMIG_MAX_EXEC_TIME", "1", &wmc_gparams_t::livemig_max_exec_time, 1, ""},
        {"VY_MACHINE_MAX_LIFETIME", "infinit", &wmc_gparams_t::host_maxLifeTime, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.text);
        // The parameters are rebuilt for each row; otherwise a value left by the row before could
        // pass for the default this row expects.
        _wmc_gparam_free(&_gparams);
        wmc_init_params_t init = {};
        init.log_callback = callback;
        _wmc_gparam_init(&_gparams, &init);
        wmc_fini_rv_conf();
        // The line of the Parameter element is 2 in this document.
        ASSERT_EQ(readParams(param(c.key, value(c.text))), 0);
        EXPECT_EQ(_gparams.*c.field, c.expected);
        if (c.message.empty()) {
            // An empty message means the value was accepted, so the read must not have raised the
            // warning flag.
            EXPECT_EQ(wmc_conf_has_warning(), 0);
        } else {
            std::string m = c.message;
            size_t amp = m.find('@');
            // Rows that give just a part of the message have no "@" and are searched for as they
            // stand.
            if (amp != std::string::npos)
                m.replace(amp, 1, at(2));
            EXPECT_NE(logged(m), "") << m;
            // One line and no more: the fallback value must not trip a cross-check afterwards. For
            // the grace period of 2147483647 the single line comes from the cross-check, which
            // shows that the parameter's own reader kept quiet.
            EXPECT_EQ(lines.size(), 1u);
            EXPECT_EQ(wmc_conf_has_warning(), 1);
        }
    }
}

// Parameters that are not plain integers: lists joined into one text, yes/no flags, and texts.
// Later reads in this test leave _gparams alone, so they also show which settings a bad value
// resets and which it keeps.
TEST_F(WmcConf, ListFlagAndTextParameters) {
    std::string prefix40(40, 'p');
    // A prefix of 40 characters is the longest accepted; the loop further down tries 41. The
    // memory sizes include a repeated 0 and a number with blanks on both sides.
    ASSERT_EQ(readParams(param("VY_VM_PREFIX", value("vmA") + value(prefix40)) +
                         param("VY_VM_MEMSIZE_DEFINED", "<memsize>0</memsize><memsize>0</memsize><memsize> 512 </memsize>") +
                         param("VY_DISABLE_BULK_QUERY_ACTIONS", value("YES")) +
                         param("VY_DISABLE_ASYNCHRONOUS_QUERY", value("maybe")) +
                         param("VY_UNINSTALL_VM_WITH_POWEROFF", "") + param("VY_WORKDIR", "<Value></Value>") +
                         param("VY_INSTALL_DIR_TYPO", value("x"))),
              0);
    EXPECT_STREQ(_gparams.vm_prefix, ("vmA " + prefix40).c_str());
    // Zeros are kept even when repeated, and the blanks around 512 are gone. Compare the repeated
    // 4096 below, which is kept once.
    EXPECT_STREQ(_gparams.vmsize_offering, "0, 0, 512");
    EXPECT_EQ(_gparams.disable_bulk_query, 1);
    EXPECT_EQ(_gparams.disable_asynch, 0);
    // An unknown word falls back to "no" and is reported, whereas YES in capitals above is taken.
    EXPECT_NE(logged("_wmc_conf_param_yes_or_no: " + at(2) +
                     ", value <maybe> of VY_DISABLE_ASYNCHRONOUS_QUERY is not y|yes|n|no; setting to the default value "
                     "(no)."),
              "");
    EXPECT_EQ(_gparams.uninstall_vm_with_poweroff, 0);
    // An empty Value sets this text to "" instead of leaving it null.
    EXPECT_STREQ(_gparams.wmc_workdir, "");
    // An unknown parameter name is reported and skipped, and the read still returns 0.
    EXPECT_NE(logged("wmc_construct_rv_param: " + at(2) + ",  VY_INSTALL_DIR_TYPO is not a valid parameter; ignored."),
              "");

    wmc_fini_rv_conf();
    ASSERT_EQ(readParams(param("VY_VM_PREFIX", value("vmA") + value("vm.b")) +
                         param("VY_VM_MEMSIZE_DEFINED", "<memsize>4096</memsize><memsize>1024</memsize>"
                                                        "<memsize>4096</memsize><memsize>2048</memsize>")),
              0);
    // One bad prefix spoils the whole list: vmA is valid, yet the default replaces both, and also
    // the text the first read had stored.
    EXPECT_STREQ(_gparams.vm_prefix, "_vm_qal_dyn_");
    EXPECT_NE(logged("_wmc_conf_param_get_newvm_prefix: " + at(2) + ", the prefix <vm.b> of new VM is invalid"), "");
    EXPECT_NE(logged(", the default VM prefix <_vm_qal_dyn_> will be used"), "");
    // The sizes come out sorted and without the second 4096, from an input of 4096, 1024, 4096,
    // 2048.
    EXPECT_STREQ(_gparams.vmsize_offering, "1024, 2048, 4096");

    // A bad size leaves the setting as it was; no sizes give an empty text.
    for (const char* bad : {"<memsize>-1</memsize>", "<memsize>1 GB</memsize>"}) {
        SCOPED_TRACE(bad);
        wmc_fini_rv_conf();
        ASSERT_EQ(readParams(param("VY_VM_PREFIX", value(std::string(41, 'p'))) +
                             param("VY_VM_MEMSIZE_DEFINED", std::string("<memsize>8</memsize>") + bad)),
                  0);
        // These are the sizes of the read before the loop. The valid 8 in front of the bad element
        // is not taken either, so the list is replaced as a whole or not at all.
        EXPECT_STREQ(_gparams.vmsize_offering, "1024, 2048, 4096");
        EXPECT_STREQ(_gparams.vm_prefix, "_vm_qal_dyn_");
        EXPECT_NE(logged("_wmc_parse_rv_vmsize: " + at(2) + ", value<"), "");
    }
    wmc_fini_rv_conf();
    // An empty parameter is not a bad one: it clears the sizes that the failed reads above left
    // standing.
    ASSERT_EQ(readParams(param("VY_VM_MEMSIZE_DEFINED", "")), 0);
    EXPECT_STREQ(_gparams.vmsize_offering, "");
}

TEST_F(WmcConf, CrossChecksRunInOrderWithLeadingBlanks) {
    // The values break four relations at once. The time-out equals the update interval, and equal
    // is not enough, since it has to be greater.
    ASSERT_EQ(readParams(param("VY_PROVISION_REQUEST_TIMEOUT", value("15")) +
                         param("VY_PROVISION_REQUEST_UPDATE_INTERVAL", value("15")) +
                         param("VY_REPROVISION_GRACE_PERIOD", value("600")) +
                         param("VY_MACHINE_MIN_TTL", value("100")) + param("VY_MACHINE_MAX_LIFETIME", value("50")) +
                         param("VY_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS", value("0"))),
              0);
    const char* fn = " wmc_check_rv_params_relation: ";
    // Comparing the whole list fixes the order as well as the texts. The order matters: the grace
    // period 600 is checked against the configured time-out 15, and had the time-out been reset to
    // 2147483647 first, 600 would have passed. No line is expected for the inventory interval,
    // although its default of 15 equals the time-out too.
    std::vector<std::string> expected = {
        std::string(fn) + "VY_REPROVISION_GRACE_PERIOD (600) must be smaller than VY_PROVISION_REQUEST_TIMEOUT (15); "
                          "setting to the default value (0).",
        std::string(fn) + "VY_MACHINE_MAX_LIFETIME (50) must be larger than VY_MACHINE_MIN_TTL (100); setting to the "
                          "default value (infinit).",
        std::string(fn) + "VY_TIME_PERIOD_INELIGIBLE_TO_REPROVISION_BY_THRESHOLD (3600) cannot be configured when "
                          "VY_HOST_THRESHOLD_NUM_FAILED_PROVISION_REQUESTS (0) is disabled; ignored.",
        std::string(fn) + "VY_PROVISION_REQUEST_TIMEOUT (15) must be greater than VY_PROVISION_REQUEST_UPDATE_INTERVAL "
                          "(15); setting to the default value (2147483647).",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(_gparams.reprovision_grace_period, 0);
    EXPECT_EQ(_gparams.host_maxLifeTime, -1);
    // With the failure threshold at 0 the ineligible period has no use, so its default of 3600 is
    // turned to 0 and reported although the document does not set it.
    EXPECT_EQ(_gparams.time_period_host_ineligible_by_threshold, 0);
    EXPECT_EQ(_gparams.timeout_provisioning_request, INT_MAX);

    // The grace period equal to the time-out, and the inventory interval.
    wmc_fini_rv_conf();
    // A full reset, because the first part left changed values in _gparams, such as the lifetime
    // and the failure threshold.
    _wmc_gparam_free(&_gparams);
    wmc_init_params_t init = {};
    init.log_callback = callback;
    _wmc_gparam_init(&_gparams, &init);
    // The limits themselves: 600 is not smaller than 600, so the grace period goes to 0, and 600
    // is not greater than the inventory interval of 600, so the time-out goes back to INT_MAX.
    ASSERT_EQ(readParams(param("VY_PROVISION_REQUEST_TIMEOUT", value("600")) +
                         param("VY_REPROVISION_GRACE_PERIOD", value("600")) +
                         param("VY_INVENTORY_UPDATE_INTERVAL", value("600"))),
              0);
    EXPECT_EQ(_gparams.reprovision_grace_period, 0);
    EXPECT_EQ(_gparams.timeout_provisioning_request, INT_MAX);
    EXPECT_NE(logged("VY_PROVISION_REQUEST_TIMEOUT (600) must be greater than VY_INVENTORY_UPDATE_INTERVAL (600)"), "");
    // The missing install directory is told only with debug on, and is no
    // warning.
    EXPECT_EQ(logged("VY_VANTO_INSTALL_DIR not configured"), "");

    wmc_fini_rv_conf();
    // Set directly on the live parameters, which are not rebuilt before the next read.
    _gparams.debug = 1;
    ASSERT_EQ(readDoc("<ParametersConf>" + param("VY_CONNECT_STRING", value("a::b")) + "</ParametersConf>"), 0);
    EXPECT_NE(logged(" wmc_check_rv_params_relation: VY_VANTO_INSTALL_DIR not configured"), "");
    EXPECT_EQ(wmc_conf_has_warning(), 0);
}

// How a Parameter's value is taken: the first Value with a value, the later
// of two settings of one key, a nameless Parameter reported while the section
// goes on, empty values that leave a setting or clear a flag.
TEST_F(WmcConf, ParameterForms) {
    // A heap copy, because _gparams owns the string from here on. The document below gives an
    // empty connect string, so this preset is what lets the read succeed.
    _gparams.connect_string = strdup("kept::x");
    ASSERT_EQ(readDoc("<ParametersConf>" + param("VY_CLEAN_PERIOD", "<Value></Value>" + value("60") + value("70")) +
                      "<Parameter>" + value("1") + "</Parameter>" +
                      param("VY_PROVISION_REQUEST_MAX_FINISHED", value("10")) +
                      param("VY_PROVISION_REQUEST_MAX_FINISHED", value("20")) +
                      param("VY_UNINSTALL_VM_WITH_POWEROFF", value("yes")) +
                      param("VY_UNINSTALL_VM_WITH_POWEROFF", "") + param("VY_POSTACTION_PER_STEP", value("YES")) +
                      param("VY_DISABLE_BULK_QUERY_ACTIONS", value("Y")) +
                      param("VY_DISABLE_ASYNCHRONOUS_QUERY", value("y")) +
                      param("VY_DISABLE_ASYNCHRONOUS_QUERY", value("No")) + param("VY_CONNECT_STRING", value("")) +
                      param("VY_VANTO_INSTALL_DIR", value("")) +
                      param("VY_VM_RESOURCE_GROUPS", value("rg1") + "<Value></Value>" + value("rg2")) +
                      "</ParametersConf>"),
              0);
    // The empty Value is passed over and 60 is the first with content; 70 is ignored.
    EXPECT_EQ(_gparams.provisioning_clean_period, 60);
    // Between two Parameter elements of one key the later wins, unlike several Value elements
    // within one.
    EXPECT_EQ(_gparams.max_finished_requests, 20);
    // The second, empty element clears the "yes" of the first.
    EXPECT_EQ(_gparams.uninstall_vm_with_poweroff, 0);
    EXPECT_EQ(_gparams.postaction_per_step, 1);
    EXPECT_EQ(_gparams.disable_bulk_query, 1);
    EXPECT_EQ(_gparams.disable_asynch, 0);
    EXPECT_STREQ(_gparams.connect_string, "kept::x");
    // An empty Value leaves the install directory null, while the same form gives VY_WORKDIR an
    // empty text.
    EXPECT_EQ(_gparams.vanto_install_dir, nullptr);
    // In a list parameter the empty Value drops out and leaves no double blank behind.
    EXPECT_STREQ(_gparams.vm_resource_groups, "rg1 rg2");
    // The nameless Parameter is the one thing reported. It does not count as a warning, and the
    // parameters after it are still read.
    EXPECT_EQ(lines, std::vector<std::string>{"wmc_construct_rv_params: failed wmc_construct_rv_param()"});
    EXPECT_EQ(wmc_conf_has_warning(), 0);
}

// A resource table of the test's own: the built-in rows the classification
// looks at, and rows of each kind a site defines.
class WmcProvRes : public WmcConf {
protected:
    void SetUp() override {
        // The base set-up comes first so that the parameters and the log callback are in place
        // before the tables are built.
        WmcConf::SetUp();
        info_ = std::make_unique<kxInfo>();
        // The flags and types are chosen so that each class has a row; jobvm has the same type and
        // flags as bigmem and differs just by name.
        rows_ = {
            {"swp", dok::VT_NUMERIC, RSRC_BUILTIN}, {"tmp", dok::VT_NUMERIC, RSRC_BUILTIN},
            {"type", dok::VT_STRING, RSRC_BUILTIN}, {"ncpus", dok::VT_NUMERIC, RSRC_BUILTIN},
            {"mem", dok::VT_NUMERIC, RSRC_BUILTIN}, {"bigmem", dok::VT_BOOLEAN, 0},
            {"scratch", dok::VT_NUMERIC, 0},        {"osname", dok::VT_STRING, 0},
            {"jobvm", dok::VT_BOOLEAN, 0},          {"licmap", dok::VT_NUMERIC, RSRC_MAP_SECTION},
        };
        // Sized once, before info_ takes the address of the elements below. Growing items_ later
        // could move them and leave resItems pointing at freed memory.
        items_.resize(rows_.size());
        for (size_t i = 0; i < rows_.size(); i++) {
            snprintf(items_[i].name, sizeof items_[i].name, "%s", rows_[i].name);
            items_[i].valueType = rows_[i].vt;
            items_[i].flags = rows_[i].flags;
        }
        info_->nRes = static_cast<int>(items_.size());
        info_->resItems = items_.data();
        info_->nTypes = 1;
        // The only host type known, which makes LINUX64 a valid value for the resource "type" and
        // SPARC an invalid one.
        snprintf(info_->hostTypes[0], sizeof info_->hostTypes[0], "LINUX64");
        // The parse tables come before the provisionable resource table, and TearDown takes them
        // down in the opposite order.
        ASSERT_EQ(initParse(info_.get()), 0);
        ASSERT_EQ(wmc_initProvisionableResTab(info_.get()), 0);
    }
    void TearDown() override {
        WmcConf::TearDown();
        dok::freeParseTables();
    }
    struct Row {
        const char* name;
        int vt;
        int flags;
    };
    std::vector<Row> rows_;
    std::vector<resItem> items_;
    std::unique_ptr<kxInfo> info_;
};

TEST_F(WmcProvRes, Classification) {
    // RSRC_BUILTIN alone does not settle the class: swp, tmp, type, ncpus and mem all carry it,
    // yet swp and tmp count as numeric, type as string and ncpus as a hardware attribute. A name
    // outside the table gives WMC_RES_NONE.
    const std::pair<const char*, int> cases[] = {
        {"swp", WMC_RES_NUMERIC},      {"tmp", WMC_RES_NUMERIC},      {"type", WMC_RES_STRING},
        {"ncpus", WMC_RES_HW_ATTRIBUTE}, {"mem", WMC_RES_BUILTIN},    {"bigmem", WMC_RES_BOOLEAN},
        {"scratch", WMC_RES_NUMERIC},  {"osname", WMC_RES_STRING},    {"jobvm", WMC_RES_UNPROVISIONABLE},
        {"licmap", WMC_RES_NOT_HOST_BASED}, {"nosuch", WMC_RES_NONE}, {"rvhost", WMC_RES_NONE},
    };
    for (const auto& [name, code] : cases)
        EXPECT_EQ(wmc_get_res_class(name), code) << name;
    // Once the table is gone, a name that was boolean before gets WMC_RES_NONE. TearDown calls
    // this function again, so it has to bear a second call.
    wmc_finiProvisionableResTab();
    EXPECT_EQ(wmc_get_res_class("bigmem"), WMC_RES_NONE);
}

TEST_F(WmcProvRes, ResAttributesAndTheConfiguredTable) {
    ASSERT_EQ(read("<Templates>\n"
                   "<Template><Name>a</Name><RES_ATTRIBUTES>\n"
                   "<ncpus>4</ncpus>\n"             // 4
                   "<ncpus/>\n"                     // 5: needs a value
                   "<jobvm/>\n"                     // 6
                   "<licmap>1</licmap>\n"           // 7
                   "<scratch>16 GB</scratch>\n"     // 8
                   "<mem>many</mem>\n"              // 9: built-in, any value
                   "<bigmem>n</bigmem>\n"           // 10: left out silently
                   "<osname>rhel</osname>\n"        // 11
                   "<osname>sles</osname>\n"        // 12
                   "<type>SPARC</type>\n"           // 13
                   "</RES_ATTRIBUTES></Template>\n"
                   "<Template><Name>b</Name><RES_ATTRIBUTES>\n"
                   "<scratch>many</scratch>\n"      // 16
                   "<bigmem>maybe</bigmem>\n"       // 17
                   "<osname>sles</osname><bigmem>Y</bigmem><type>LINUX64</type>\n"
                   "</RES_ATTRIBUTES></Template>\n"
                   "</Templates>"),
              0);
    const std::string fn = "wmc_construct_rv_res_attributes: ";
    // One message for each refused attribute. The duplicate's message starts with four blanks,
    // unlike the others.
    for (const std::string& m : {
             fn + at(5) + ",  value must be specified; ignored.",
             fn + at(6) + ",  jobvm is not provisionable; ignored.",
             fn + at(7) + ",  licmap is not a host-based resource; ignored.",
             "    " + fn + at(12) + ",  duplicate resource name osname; ignored.",
             fn + at(13) + ", value <SPARC> is not valid",
             fn + at(16) + ", value <many> is not valid",
             fn + at(17) + ", value <maybe> is not y|yes|n|no",
         })
        EXPECT_NE(logged(m), "") << m;
    // Seven in all, so <mem>many</mem> and <bigmem>n</bigmem> caused no message: the first is
    // accepted and the second is left out quietly.
    EXPECT_EQ(lines.size(), 7u);
    EXPECT_EQ(wmc_conf_has_warning(), 1);

    wmc_rvConfTemplate_t* a = wmc_get_rvConfTemplate_by_templatename("a");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->resAttributes, nullptr);
    // Looks an attribute up in template a's hash table and gives null when the template does not
    // have it.
    auto entry = [&](const char* name) {
        hEnt* e = h_getEnt_(a->resAttributes, name);
        return e != nullptr ? static_cast<wmc_provisionableRes_t*>(e->hData) : nullptr;
    };
    ASSERT_NE(entry("scratch"), nullptr);
    // The unit is cut off "16 GB" and the number is kept as text.
    EXPECT_STREQ(entry("scratch")->value, "16");
    EXPECT_STREQ(entry("ncpus")->value, "4");
    EXPECT_EQ(entry("ncpus")->type, WMC_RES_HW_ATTRIBUTE);
    // The first of the two osname values stays; the duplicate does not overwrite it.
    EXPECT_STREQ(entry("osname")->value, "rhel");
    EXPECT_EQ(entry("bigmem"), nullptr);
    EXPECT_EQ(a->resAttributes->numEnts, 4);  // ncpus, scratch, mem, osname

    // Counts how often the iteration gives each name, so that a resource configured twice would
    // show up as 2.
    std::map<std::string, int> seen;
    wmc_res_iter_t it;
    for (wmc_iter_init_resource_provisionable(&it); wmc_iter_more_resource_provisionable(&it);
         wmc_iter_next_resource_provisionable(&it))
        seen[wmc_iter_get_resource_provisionable(&it)]++;
    // Past the end the iterator answers null and 0, so a caller that reads it after the loop gets
    // a defined result.
    EXPECT_EQ(wmc_iter_get_resource_provisionable(&it), nullptr);
    EXPECT_EQ(wmc_iter_get_resource_type(&it), 0);
    // The names come from both templates: bigmem and type are accepted in b alone, and osname,
    // which both have, appears once. swp and tmp could be provisioned but are missing because no
    // template uses them.
    EXPECT_EQ(seen, (std::map<std::string, int>{
                        {"bigmem", 1}, {"mem", 1}, {"ncpus", 1}, {"osname", 1}, {"scratch", 1}, {"type", 1}}));
    EXPECT_EQ(wmc_is_resource_provisonable("osname"), 1);
    // jobvm is in the resource table but classed as unprovisionable, so the answer is the same as
    // for the empty name.
    EXPECT_EQ(wmc_is_resource_provisonable("jobvm"), 0);
    EXPECT_EQ(wmc_is_resource_provisonable(""), 0);
}

TEST_F(WmcConf, TemplatesSection) {
    // A template is identified by its name and also by the pair of VANTO template name and script.
    // Templates a, b, c and d share "small", so the script decides: c repeats b's pair and is
    // refused, d brings a new one. The lines run from 2 for the group section to 13 for d.
    ASSERT_EQ(read("<ResourceGroupConf><Template><Name>hidden</Name></Template></ResourceGroupConf>\n"  // 2
                   "<Templates>\n"
                   "<Template><Name>a</Name><VANTO_TemplateName>small</VANTO_TemplateName>"
                   "<PostProvisioningScriptName>one.sh</PostProvisioningScriptName></Template>\n"  // 4
                   "<Template><Name>b</Name><VANTO_TemplateName>small</VANTO_TemplateName>"
                   "<PostProvisioningScriptName>two.sh</PostProvisioningScriptName></Template>\n"  // 5
                   "<Template><Name>c</Name><VANTO_TemplateName>small</VANTO_TemplateName>"
                   "<PostProvisioningScriptName>two.sh</PostProvisioningScriptName></Template>\n"  // 6
                   "<Template><Name>local</Name></Template>\n"                                     // 7
                   "<Template><Name>local</Name></Template>\n"                                     // 8
                   "<Template><Name>ANY</Name></Template>\n"                                       // 9
                   "<Template><Name>x</Name><Name>y</Name></Template>\n"                           // 10
                   "<Template><Description>none</Description></Template>\n"                        // 11
                   "<Template><Name>a2</Name><VANTO_TemplateName>big</VANTO_TemplateName>"
                   "<VANTO_TemplateName>big</VANTO_TemplateName></Template>\n"                     // 12
                   "<Template><Name>d</Name><VANTO_TemplateName>small</VANTO_TemplateName>"
                   "<PostProvisioningScriptName>three.sh</PostProvisioningScriptName></Template>\n"  // 13
                   "</Templates>"),
              0);
    // A Template element counts only inside the Templates section; this one sits in
    // ResourceGroupConf.
    EXPECT_EQ(wmc_has_rv_template_configured("hidden"), 0);
    // "local" is configured although it occurs twice, because the first definition stays. That d
    // is there shows the refused elements before it did not end the section.
    for (const char* name : {"a", "b", "local", "d"})
        EXPECT_EQ(wmc_has_rv_template_configured(name), 1) << name;
    // Refused for a repeated pair, a reserved name, two Name elements and two VANTO_TemplateName
    // elements. For the last it does not help that both say "big".
    for (const char* name : {"c", "ANY", "x", "a2"})
        EXPECT_EQ(wmc_has_rv_template_configured(name), 0) << name;
    EXPECT_EQ(wmc_get_rvConfTemplate_by_key("small", "two.sh"), wmc_get_rvConfTemplate_by_templatename("b"));
    // Both parts of the key have to match: "small" exists, but not with this script, and "one.sh"
    // does not match without its template name in the next check.
    EXPECT_EQ(wmc_get_rvConfTemplate_by_key("small", "none.sh"), nullptr);
    EXPECT_EQ(wmc_get_rvConfTemplate_by_key("", "one.sh"), nullptr);

    const std::string parse = "wmc_parse_rv_template_Cfg: ";
    std::vector<std::string> expected = {
        "wmc_add_or_get_rvConfTemplate_by_keyName: duplicate combination of template name <small> and post "
        "provisioning script <two.sh>",
        "wmc_construct_rv_template: failed wmc_add_or_get_rvConfTemplate_by_keyName()",
        "wmc_add_or_get_rvConfTemplate_by_keyName: duplicate template name <local>",
        "wmc_construct_rv_template: failed wmc_add_or_get_rvConfTemplate_by_keyName()",
        parse + "reading file <" + path() + "> at line <9>, keyword <ANY> cannot be specified for Name; ignored",
        parse + at(10) + ", Name multiply defined, ignoring",
        parse + "reading file <" + path() + "> at line <11>, Name not specified",
        parse + at(12) + ", VANTO_TemplateName multiply defined, ignoring",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(wmc_conf_has_warning(), 1);

    // The same name under two VANTO template names: the key is new, the name
    // is not, so the second is dropped and its key taken back.
    wmc_fini_rv_conf();
    ASSERT_EQ(read("<Templates><Template><Name>n</Name><VANTO_TemplateName>v1</VANTO_TemplateName></Template>"
                   "<Template><Name>n</Name><VANTO_TemplateName>v2</VANTO_TemplateName></Template></Templates>"),
              0);
    EXPECT_EQ(wmc_get_rvConfTemplate_by_key("v2", nullptr), nullptr);
    EXPECT_NE(wmc_get_rvConfTemplate_by_key("v1", nullptr), nullptr);
    // A count of one shows that the refused template left no key behind; looking up v2 alone would
    // not show an entry that is merely unusable.
    EXPECT_EQ(wmc_conf_template_key_table()->numEnts, 1);
}

TEST_F(WmcConf, ResourceGroups) {
    const std::string templates = "<Templates><Template><Name>t</Name></Template></Templates>";
    struct Case {
        std::string groups;          // ResourceGroup elements, from line 3 on
        std::string accepted;        // accepted group names, blank-separated
        std::vector<std::string> messages;
    };
    auto rg = [](const std::string& body) { return "<ResourceGroup>" + body + "</ResourceGroup>\n"; };
    auto sw = [](const std::string& hosts) {
        return "<MembersAllowedToSwitch>" + hosts + "</MembersAllowedToSwitch>";
    };
    const std::string ok = "<Template>t</Template>";
    const std::string more = "wmc_parse_ResGroup_Cfg: @4, more than one hypervisor group cannot be configured when "
                             "keyword <all> is specified in another hypervisor resource group";
    // The rows cover the keyword "all", in any case of letters, which must be the sole member of
    // the sole group. When two groups conflict over it, the one read first stays, whichever of
    // them has the keyword. They also cover MembersAreAlsoPhysicalHosts, where "n" then "y" is
    // accepted but "y" then "n" is a second definition, and groups that lack a template or a host.
    const Case cases[] = {
        {rg("<Name>g1</Name>" + ok + sw("<Host>all</Host>")) + rg("<Name>g2</Name>" + ok), "g1", {more}},
        {rg("<Name>g1</Name>" + ok) + rg("<Name>g2</Name>" + ok + sw("<Host>All</Host>")), "g1",
         {"wmc_parse_rvAllowedToSwitch: @4, keyword <all> cannot be specified when there are more than one "
          "hypervisor resource group configured"}},
        {rg("<Name>g1</Name>" + ok + sw("<Host>h1</Host><Host>all</Host>")), "",
         {"wmc_parse_rvAllowedToSwitch: @3, keyword <all> cannot coexist with other members"}},
        {rg("<Name>g1</Name>" + ok + sw("<Host>all</Host><Host>h1</Host>")), "",
         {"wmc_parse_rvAllowedToSwitch: @3, other members cannot coexist with keyword <all> "}},
        {rg("<Name>g1</Name>" + ok + sw("<Host>all</Host><Host>ALL</Host>")), "",
         {"wmc_parse_rvAllowedToSwitch: @3, keyword <all> cannot be specified more than once"}},
        {rg("<Name>g1</Name>" + ok + "<MembersAreAlsoPhysicalHosts>n</MembersAreAlsoPhysicalHosts>"
                                     "<MembersAreAlsoPhysicalHosts>y</MembersAreAlsoPhysicalHosts>"),
         "g1", {}},
        {rg("<Name>g1</Name>" + ok + "<MembersAreAlsoPhysicalHosts>y</MembersAreAlsoPhysicalHosts>"
                                     "<MembersAreAlsoPhysicalHosts>n</MembersAreAlsoPhysicalHosts>"),
         "", {"wmc_parse_rvResourceGroup: @3, MembersAreAlsoPhysicalHosts multiply defined, ignoring"}},
        {rg("<Name>g1</Name>" + ok + "<MembersAreAlsoPhysicalHosts>sure</MembersAreAlsoPhysicalHosts>"), "",
         {"wmc_parse_rvResourceGroup: @3, value <sure> is not y|yes|n|no"}},
        {rg("<Name>g1</Name><Template>nope</Template>"), "",
         {"wmc_parse_rvResourceGroup: @3, template name <nope> is not configured"}},
        {rg("<Name>g1</Name>"), "", {"wmc_parse_rvResourceGroup: Reading file <#>, Template must be configured, ignoring"}},
        {rg("<Name>g1</Name>" + ok + sw("<Host></Host>")), "",
         {"wmc_parse_rvResourceGroup: Reading file <#>, Host must be configured, ignoring"}},
        // Two groups of one name: the second registration fails silently and
        // stops the element.
        {rg("<Name>g1</Name>" + ok) + rg("<Name>g1</Name>" + ok) + rg("<Name>g3</Name>" + ok), "g1",
         {"wmc_construct_rv_hv_rgs: failed wmc_add_hv_rg()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.groups);
        // The rows reuse the names g1 to g3, so the groups of the row before have to go first.
        wmc_fini_rv_conf();
        ASSERT_EQ(read(templates + "<ResourceGroupConf><HypervisorResGrps>\n" + c.groups +
                       "</HypervisorResGrps></ResourceGroupConf>"),
                  0);
        // Built by asking for the three names in turn, so it lists them in that order and not in
        // the order of the document.
        std::string accepted;
        for (const char* name : {"g1", "g2", "g3"})
            if (wmc_get_hv_rg_by_rgName(name) != nullptr)
                accepted += (accepted.empty() ? "" : " ") + std::string(name);
        EXPECT_EQ(accepted, c.accepted);
        std::vector<std::string> warnings;
        // The callers' "failed" reports are left out so that a row has to name the reason alone.
        // The last row's message also says "failed", but for wmc_add_hv_rg(), and is kept.
        for (const std::string& l : lines)
            if (l.find("failed wmc_parse_rvResourceGroup") == std::string::npos &&
                l.find("failed wmc_construct_rv_hv_rgs") == std::string::npos)
                warnings.push_back(l);
        std::vector<std::string> expected;
        for (std::string m : c.messages) {
            size_t p = m.find('@');
            if (p != std::string::npos)
                m.replace(p, 2, at(m[p + 1] - '0'));
            p = m.find('#');
            if (p != std::string::npos)
                m.replace(p, 1, path());
            expected.push_back(m);
        }
        EXPECT_EQ(warnings, expected);
        // Each row that expects a message also expects the warning flag, including the one whose
        // registration failed.
        EXPECT_EQ(wmc_conf_has_warning(), c.messages.empty() ? 0 : 1);
    }
}

TEST_F(WmcConf, GroupHostsBelongToTheFirstGroupAndStayAsWrittenWhenUnresolved) {
    // Names under .invalid are reserved and do not resolve, so the groups have to keep them as
    // written. h2.invalid is listed in both groups on purpose.
    ASSERT_EQ(read("<Templates><Template><Name>t</Name></Template></Templates>"
                   "<ResourceGroupConf><HypervisorResGrps>"
                   "<ResourceGroup><Name>g1</Name><Template>t</Template>"
                   "<MembersAllowedToSwitch><Host>nowhere-1.invalid</Host><Host>h2.invalid</Host>"
                   "</MembersAllowedToSwitch></ResourceGroup>"
                   "<ResourceGroup><Name>g2</Name><Template>t</Template>"
                   "<MembersAllowedToSwitch><Host>h2.invalid</Host><Host>h3.invalid</Host>"
                   "</MembersAllowedToSwitch></ResourceGroup>"
                   "</HypervisorResGrps></ResourceGroupConf>"),
              0);
    wmc_hvRg_t* g1 = wmc_get_hv_rg_by_rgName("g1");
    wmc_hvRg_t* g2 = wmc_get_hv_rg_by_rgName("g2");
    ASSERT_NE(g1, nullptr);
    ASSERT_NE(g2, nullptr);
    // Compared as a whole: the list of hosts sets this flag and no other.
    EXPECT_EQ(g1->flags, static_cast<uint32_t>(WMC_HVRG_SWITCH_CONFIGURED));
    EXPECT_EQ(wmc_get_hv_rg_by_hostName("nowhere-1.invalid"), g1);
    // The group read first keeps the host, and the second listing neither moves it nor raises a
    // warning.
    EXPECT_EQ(wmc_get_hv_rg_by_hostName("h2.invalid"), g1);
    EXPECT_EQ(wmc_get_hv_rg_by_hostName("h3.invalid"), g2);
    // Without an "all" group, a host that no group lists has none, and neither has the empty name.
    EXPECT_EQ(wmc_get_hv_rg_by_hostName("other"), nullptr);
    EXPECT_EQ(wmc_get_hv_rg_by_hostName(""), nullptr);
    EXPECT_EQ(wmc_conf_has_warning(), 0);

    // The "all" group answers for every host not listed.
    wmc_fini_rv_conf();
    ASSERT_EQ(read("<Templates><Template><Name>t</Name></Template></Templates>"
                   "<ResourceGroupConf><HypervisorResGrps><ResourceGroup><Name>every</Name><Template>t</Template>"
                   "<MembersAllowedToSwitch><Host>all</Host></MembersAllowedToSwitch></ResourceGroup>"
                   "</HypervisorResGrps></ResourceGroupConf>"),
              0);
    // "anyhost" appears nowhere in the document; the lookup falls back to the group that has the
    // keyword.
    EXPECT_EQ(wmc_get_hv_rg_by_hostName("anyhost"), wmc_get_hv_rg_by_rgName("every"));
    EXPECT_EQ(wmc_conf_hv_rg_count(), 1);
}

TEST_F(WmcConf, DocumentShapes) {
    // Parameters as the document element.
    ASSERT_EQ(readDoc("<ParametersConf>" + param("VY_CONNECT_STRING", value("x::y")) +
                      param("VY_CLEAN_PERIOD", value("60")) + "</ParametersConf>"),
              0);
    EXPECT_EQ(_gparams.provisioning_clean_period, 60);
    EXPECT_EQ(wmc_conf_has_warning(), 0);

    // An unknown section, element names with case.
    wmc_fini_rv_conf();
    // Element names are matched with their case, so "templates" is an unknown tag. It is skipped
    // with a warning and the read still succeeds, thanks to the connect string that read() adds.
    ASSERT_EQ(read("<templates/>"), 0);
    EXPECT_NE(logged("wmc_construct_rv_conf: " + at(2) + ",  templates is not a valid tag; ignored."), "");
    EXPECT_EQ(wmc_conf_has_warning(), 1);
}

TEST_F(WmcConf, BadFilesFailTheRead) {
    // Templates is not closed, so the document is not well formed and the parser refuses it as a
    // whole.
    ASSERT_EQ(readDoc("<vy_conf><Templates></vy_conf>"), -1);
    ASSERT_GE(lines.size(), 1u);
    // Only the start is compared, because the rest is the parser's own wording. The size check
    // after it makes sure that some reason follows.
    EXPECT_EQ(lines[0].rfind("wmc_read_rv_conf: failed xmlReadFile(): " + path() + " is not valid, ", 0), 0u)
        << lines[0];
    EXPECT_GT(lines[0].size(), ("wmc_read_rv_conf: failed xmlReadFile(): " + path() + " is not valid, ").size());
    EXPECT_EQ(wmc_conf_template_key_table(), nullptr);
    EXPECT_EQ(wmc_conf_has_warning(), 1);

    wmc_fini_rv_conf();
    // An empty file exists but is refused at the file check, before any parsing, and so has a
    // different message from the malformed document.
    ASSERT_EQ(readDoc(""), -1);
    EXPECT_EQ(lines.at(0).rfind("wmc_read_rv_conf: failed lstat() of file: " + path() + ", ", 0), 0u) << lines[0];

    // wmc_init_rv_conf is called directly here, without readDoc, so the old messages have to be
    // cleared by hand.
    lines.clear();
    EXPECT_EQ(wmc_init_rv_conf((dir_ / "absent.xml").c_str(), &_gparams), -1);
    EXPECT_EQ(lines, std::vector<std::string>{"wmc_init_rv_conf: " + (dir_ / "absent.xml") + " does not exist"});
    EXPECT_EQ(wmc_init_rv_conf("", &_gparams), -1);
    EXPECT_EQ(wmc_conf_has_warning(), 1);
}

// Watches the two files a document refers to while the module reads it. The document has an
// external DTD and an external entity, and the read must succeed without either file being
// touched.
TEST_F(WmcConf, ExternalEntitiesAndDtdsAreNeverOpened) {
    std::string secret = dir_ / "secret.txt";
    std::string dtd = dir_ / "ext.dtd";
    writeFile(secret, "SECRET");
    writeFile(dtd, "<!ENTITY leak SYSTEM \"file://" + secret + "\">");
    // The watches are set after both files are written, so the test's own writes do not count.
    // Non-blocking mode lets the read() below return at once when there is no event.
    int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
    ASSERT_GE(inotify_add_watch(fd, dtd.c_str(), IN_OPEN | IN_ACCESS), 0);
    ASSERT_EQ(readDoc("<?xml version=\"1.0\"?>\n<!DOCTYPE vy_conf SYSTEM \"file://" + dtd +
                      "\" [\n<!ENTITY x SYSTEM \"file://" + secret + "\">\n<!ENTITY y \"inner\">\n]>\n"
                      "<vy_conf><ParametersConf>" + param("VY_CONNECT_STRING", value("a::b")) +
                      param("VY_WORKDIR", value("&x;")) + param("VY_LOGON_NAME", value("&y;")) +
                      param("VY_VANTO_INSTALL_DIR", value("&x;")) + "</ParametersConf></vy_conf>\n"),
              0);
    char buf[4096];
    // A negative result means no event is waiting, so neither file was opened or read between
    // setting the watches and this point.
    EXPECT_LT(::read(fd, buf, sizeof buf), 0) << "the parser opened a file the document named";
    close(fd);
    // The reference yields no text, as if Value were empty. The internal entity y, which needs no
    // file, is not filled in either: the logon name is "" and not "inner".
    EXPECT_STREQ(_gparams.wmc_workdir, "");
    EXPECT_STREQ(_gparams.logon_name, "");
    EXPECT_EQ(_gparams.vanto_install_dir, nullptr);
}

TEST_F(WmcConf, NestedEntitiesFailWithinLibxml2Limits) {
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE vy_conf [\n<!ENTITY l0 \"lollollollollollol\">\n";
    // Each level refers ten times to the one before, so l1 stands for 10 copies of l0 and l12 for
    // 10 to the 12th. The document itself stays small; just its expansion would be huge.
    for (int i = 1; i <= 12; i++) {
        doc += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; k++)
            doc += "&l" + std::to_string(i - 1) + ";";
        doc += "\">\n";
    }
    doc += "]>\n<vy_conf><ParametersConf>" + param("VY_WORKDIR", value("&l12;")) +
           param("VY_CONNECT_STRING", value("a::b")) + "</ParametersConf></vy_conf>\n";
    // The parser gives up and the whole read fails, even though the connect string in the same
    // document is fine.
    EXPECT_EQ(readDoc(doc), -1);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("failed xmlReadFile()"), std::string::npos) << lines[0];
    // Still null, so no partly expanded text reached the parameters.
    EXPECT_EQ(_gparams.wmc_workdir, nullptr);
}

// Builds the install tree piece by piece. Each read gets one check further than the last and must
// name the next missing piece, until the tree is complete and the connect string can be derived
// from it.
TEST_F(WmcConf, ConnectStringFromTheInstallTree) {
    std::string install = dir_ / "vanto";
    // Uses readDoc because read() would add a connect string, and then nothing would be derived.
    // extra holds further Parameter elements for the same section.
    auto withInstall = [&](const std::string& extra) {
        wmc_fini_rv_conf();
        return readDoc("<vy_conf><ParametersConf>" + param("VY_VANTO_INSTALL_DIR", value(install)) + extra +
                       "</ParametersConf></vy_conf>");
    };
    _gparams.debug = 1;  // the reasons are told at debug level
    const std::string fn = "wmc_set_connect_string: ";
    // No tree yet: the whole read fails.
    EXPECT_EQ(withInstall(""), -1);
    EXPECT_NE(logged("wmc_init_rv_conf: VY_CONNECT_STRING not configured"), "");
    EXPECT_NE(logged(fn + "VY_VANTO_INSTALL_DIR <" + install + "> not valid; " + install +
                     "/virtualization/conf does not exist or is not a directory"),
              "");
    EXPECT_EQ(wmc_conf_has_warning(), 1);

    // Brings virtualization/conf into being, so the next complaint is about kernel/conf.
    writeFile(install + "/virtualization/conf/DraskManager.xml", "<x/>");
    EXPECT_EQ(withInstall(""), -1);
    EXPECT_NE(logged(install + "/kernel/conf does not exist or is not a directory"), "");

    // A symbolic link is no directory of the tree.
    std::string elsewhere = dir_ / "elsewhere";
    // The link's target has the admin.xml that is looked for, so the refusal can only be due to
    // the link itself.
    writeFile(elsewhere + "/admin.xml", "<x/>");
    std::filesystem::create_directories(install + "/kernel");
    ASSERT_EQ(symlink(elsewhere.c_str(), (install + "/kernel/conf").c_str()), 0);
    EXPECT_EQ(withInstall(""), -1);
    EXPECT_NE(logged(install + "/kernel/conf does not exist or is not a directory"), "");

    // unlink removes the link and not its target, which frees the name for a real directory.
    ASSERT_EQ(unlink((install + "/kernel/conf").c_str()), 0);
    std::filesystem::create_directories(install + "/kernel/conf");
    EXPECT_EQ(withInstall(""), -1);
    EXPECT_NE(logged(fn + install + "/kernel/conf/admin.xml not accessible"), "");

    writeFile(install + "/kernel/conf/admin.xml", "<x/>");
    ASSERT_EQ(withInstall(""), 0);
    // Without VY_LOGON_NAME the logon part is "Admin", followed by "::" and the install directory.
    EXPECT_EQ(std::string(_gparams.connect_string), "Admin::" + install);
    EXPECT_EQ(std::string(_gparams.vanto_kernel_confdir), install + "/kernel/conf");
    EXPECT_EQ(std::string(_gparams.vanto_virt_confdir), install + "/virtualization/conf");
    // The log shows the logon name only.
    EXPECT_NE(logged(fn + "VY_CONNECT_STRING=Admin::..."), "");
    // Checks each line of the read, not just the one above, for the full string with the directory
    // in it.
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("Admin::" + install), std::string::npos) << l;

    // wmc_fini_rv_conf leaves the derived string in _gparams. It is released and set to null so
    // that the next read has to build it again, this time with the configured logon name; without
    // the null, the freed pointer would remain in use.
    free(_gparams.connect_string);
    _gparams.connect_string = nullptr;
    ASSERT_EQ(withInstall(param("VY_LOGON_NAME", value("ops"))), 0);
    EXPECT_EQ(std::string(_gparams.connect_string), "ops::" + install);
}

}  // namespace
}  // namespace dok::test
