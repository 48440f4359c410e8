// The provisioning module's XML configuration (vy_conf.<cluster>.xml): VY
// templates, hypervisor resource groups and the VY_* parameters, read with
// libxml2 into the module's tables and settings block; and the provisionable
// resources a template may promise.
#pragma once

#include <cstdint>

#include "base/containers/hash_table.h"
#include "provision/wmc_params.h"

struct kxInfo;
struct _xmlNode;

// Resource classes of a provisionable resource.
enum {
    WMC_RES_NONE = 0,
    WMC_RES_BOOLEAN = 1,
    WMC_RES_NUMERIC = 2,
    WMC_RES_STRING = 3,
    WMC_RES_BUILTIN = 4,
    WMC_RES_HW_ATTRIBUTE = 5,
    WMC_RES_UNPROVISIONABLE = 6,
    WMC_RES_NOT_HOST_BASED = 7,
};

// One resource a VY template promises; owned by its template's table.
struct wmc_provisionableRes_t {
    char* name;
    int type;     // class code
    char* value;  // null for a Boolean resource
};

// One VY template of the configuration; owned by the key table.
struct wmc_rvConfTemplate_t {
    char* name;
    char* vantoTemplateName;
    char* ppsName;
    char* ppsArgs;
    char* description;
    hTab* resAttributes;  // name -> wmc_provisionableRes_t, null when none
};

// Hypervisor resource group flags.
enum {
    WMC_HVRG_ALL = 0x1,               // every physical host may be switched in
    WMC_HVRG_ALSO_PM = 0x2,           // members are hypervisors and physical hosts
    WMC_HVRG_SWITCH_CONFIGURED = 0x4, // MembersAllowedToSwitch is present
};

struct wmc_hvRg_t {
    char* name;
    char* templateName;
    uint32_t flags;
};

// Host-table key standing for every host of a group with WMC_HVRG_ALL.
inline constexpr const char* kWmcKeywordMemberAll = "__wmc_keyword_member_all";

// Reads and applies the whole file; 0, or -1 (the warning flag is then set).
int wmc_init_rv_conf(const char* path, wmc_gparams_t* gp);
// Releases everything the reader built and resets its state.
void wmc_fini_rv_conf(void);

wmc_rvConfTemplate_t* wmc_get_rvConfTemplate_by_key(const char* vantoName, const char* ppsName);
wmc_rvConfTemplate_t* wmc_get_rvConfTemplate_by_templatename(const char* name);
int wmc_has_rv_template_configured(const char* name);
wmc_hvRg_t* wmc_get_hv_rg_by_hostName(const char* host);
wmc_hvRg_t* wmc_get_hv_rg_by_rgName(const char* name);
int wmc_conf_has_warning(void);
void wmc_set_conf_has_warning(int on);
// Derives VY_CONNECT_STRING from the install directory; 0, or -1.
int wmc_set_connect_string(wmc_gparams_t* gp);
// The configuration's templates by VY name (null before a read); walked by
// the join with the library's templates.
hTab* wmc_conf_template_name_table(void);
// The key table: one entry per VY template.
hTab* wmc_conf_template_key_table(void);
// Number of hypervisor resource groups accepted.
int wmc_conf_hv_rg_count(void);
// The group table (null before the first group section).
hTab* wmc_conf_hv_rg_table(void);
// The host table: official host name (or the "all" key) -> group.
hTab* wmc_conf_hv_host_table(void);
// The file being read, for messages ("" when none).
const char* wmc_conf_file_for_log(void);

// The value of an element: the content of its first child node, or null.
const char* wmc_xml_value(const _xmlNode* node);
// The line of a node.
int wmc_xml_line(const _xmlNode* node);

// Parameters section: every "Parameter" child from node on, then the
// cross-checks; 0.
int wmc_construct_rv_params(_xmlNode* node, wmc_gparams_t* gp);
// One "Parameter"; -1 without a "name" attribute.
int wmc_construct_rv_param(_xmlNode* node, wmc_gparams_t* gp);
int wmc_check_rv_params_relation(wmc_gparams_t* gp);

// Provisionable resources.
int wmc_initProvisionableResTab(const kxInfo* info);
void wmc_finiProvisionableResTab(void);
// The class code of a resource name (0 while the classification is not
// built).
int wmc_get_res_class(const char* name);
int wmc_construct_rv_res_attributes(_xmlNode* node, wmc_rvConfTemplate_t* tmpl);
// Rebuilds the table of configured provisionable resources from the
// templates; 0, or -1 without memory.
int wmc_build_provisionable_res(void);
void wmc_free_provisionable_res(void);
// Frees a template's RES_ATTRIBUTES table with its entries.
void wmc_free_res_attributes(hTab* tab);

struct wmc_res_iter_t {
    hTabIter walk;
    hEnt* cur;
};
void wmc_iter_init_resource_provisionable(wmc_res_iter_t* it);
int wmc_iter_more_resource_provisionable(wmc_res_iter_t* it);
void wmc_iter_next_resource_provisionable(wmc_res_iter_t* it);
const char* wmc_iter_get_resource_provisionable(wmc_res_iter_t* it);
int wmc_iter_get_resource_type(wmc_res_iter_t* it);
int wmc_is_resource_provisonable(const char* name);
const char** wmc_get_provisionableLoadIndices(void);
const char** wmc_get_hardwareAttributes(void);
const char** wmc_get_unprovisionableResources(void);
