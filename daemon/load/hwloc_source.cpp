// Loading the hardware-locality library's view of the machine from the
// source that tests may replace.
#include "daemon/load/hwloc_source.h"

#include "base/seams.h"

dokTopologySourceSpec dokTopologySource = {DOK_TOPO_REAL, nullptr};

namespace dok {

HwlocTopology& HwlocTopology::operator=(HwlocTopology&& other) noexcept {
    if (this != &other) {
        if (topology_ != nullptr)
            hwloc_topology_destroy(topology_);
        topology_ = other.topology_;
        other.topology_ = nullptr;
    }
    return *this;
}

HwlocTopology::~HwlocTopology() {
    if (topology_ != nullptr)
        hwloc_topology_destroy(topology_);
}

namespace {

// Points the topology at the configured source; false when the source is
// refused (or is the forced failure).
bool chooseSource(hwloc_topology_t topology) {
    const dokTopologySourceSpec source = dokTopologySource;
    switch (source.kind) {
    case DOK_TOPO_REAL:
        return true;
    case DOK_TOPO_SYNTHETIC:
        return source.text != nullptr && hwloc_topology_set_synthetic(topology, source.text) == 0;
    case DOK_TOPO_XML:
        return source.text != nullptr && hwloc_topology_set_xml(topology, source.text) == 0;
    default:
        return false;
    }
}

}  // namespace

HwlocTopology loadWholeSystemTopology() {
    hwloc_topology_t raw = nullptr;
    if (hwloc_topology_init(&raw) != 0)
        return HwlocTopology();
    HwlocTopology topology(raw);
    if (hwloc_topology_set_flags(raw, HWLOC_TOPOLOGY_FLAG_INCLUDE_DISALLOWED) != 0)
        return HwlocTopology();
    // The tree describes data caches only, and levels the older library did
    // not know would put nodes of no kind between sockets and cores.
    hwloc_topology_set_icache_types_filter(raw, HWLOC_TYPE_FILTER_KEEP_NONE);
#if HWLOC_API_VERSION >= 0x00020100
    hwloc_topology_set_type_filter(raw, HWLOC_OBJ_DIE, HWLOC_TYPE_FILTER_KEEP_NONE);
#endif
#if HWLOC_API_VERSION >= 0x00020200
    hwloc_topology_set_type_filter(raw, HWLOC_OBJ_MEMCACHE, HWLOC_TYPE_FILTER_KEEP_NONE);
#endif
    if (!chooseSource(raw) || hwloc_topology_load(raw) != 0)
        return HwlocTopology();
    return topology;
}

}  // namespace dok
