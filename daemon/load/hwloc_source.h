// A whole-system topology of the hardware-locality library, loaded from the
// source the topology seam names (the real machine, a synthetic description,
// an XML export, or a forced failure), for the processor counts, the memory
// size and the topology tree.
#pragma once

#include <hwloc.h>

namespace dok {

// Owns one loaded topology; destroys it when it goes.
class HwlocTopology {
public:
    HwlocTopology() = default;
    explicit HwlocTopology(hwloc_topology_t topology) : topology_(topology) {}
    HwlocTopology(HwlocTopology&& other) noexcept : topology_(other.topology_) { other.topology_ = nullptr; }
    HwlocTopology& operator=(HwlocTopology&& other) noexcept;
    HwlocTopology(const HwlocTopology&) = delete;
    HwlocTopology& operator=(const HwlocTopology&) = delete;
    ~HwlocTopology();

    hwloc_topology_t get() const { return topology_; }
    explicit operator bool() const { return topology_ != nullptr; }

private:
    hwloc_topology_t topology_ = nullptr;
};

// Initialises a topology with the whole-system flag (processors and memory
// this process may not use are included), keeps data and unified caches only
// (no instruction caches), leaves out the die and memory-side cache levels
// that the tree has no place for, and loads it from dokTopologySource. Empty
// on any failure.
HwlocTopology loadWholeSystemTopology();

}  // namespace dok
