#pragma once
// Tensor Memory Accelerator model: tiled tensor maps (the encoder with the driver's validation,
// the simulator's own 128-byte encoding), where each element of a box comes from in global memory
// and lands in shared memory, and the cp.async.bulk.tensor / prefetch instructions. Like
// sim/sm90_model.h this header includes no CuTe; <cuda.h> is included for its types only (the
// driver library is never linked).

#include <cstddef>
#include <cstdint>
#include <string>

#include <cuda.h>

namespace sim {

// ---------------------------------------------------------------------------------------------
// Encoder: cuTensorMapEncodeTiled's signature and rules. Every rule the driver documents is
// checked; CUDA_ERROR_INVALID_VALUE on the first one broken (last_tensor_map_error() says which),
// and the map is left untouched. Where the driver's text leaves a rule open the stricter reading
// is taken (see sm90_tma.cpp). Host code: callable inside and outside a launch.
CUresult encode_tensor_map_tiled(CUtensorMap* map, CUtensorMapDataType dtype, cuuint32_t rank, void* global_address,
                                 const cuuint64_t* global_dim, const cuuint64_t* global_strides,
                                 const cuuint32_t* box_dim, const cuuint32_t* element_strides,
                                 CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle,
                                 CUtensorMapL2promotion l2_promotion, CUtensorMapFloatOOBfill oob_fill);
// Why this OS thread's last encode_tensor_map_tiled failed, naming the argument ("" after a success).
std::string last_tensor_map_error();

// The fields of a tiled map. stride[0] is the element size; stride[d] of dimension d in bytes.
struct TensorMapFields {
    CUtensorMapDataType dtype;
    uint32_t rank;
    uint32_t elem_bytes;
    uint64_t address;
    uint64_t dim[5];
    uint64_t stride[5];
    uint32_t box[5];
    uint32_t elem_stride[5];
    CUtensorMapInterleave interleave;
    CUtensorMapSwizzle swizzle;
    CUtensorMapL2promotion l2_promotion;
    CUtensorMapFloatOOBfill oob_fill;
};

// Reads back a map written by encode_tensor_map_tiled. Returns "" and fills `out`, or says why
// the 128 bytes are not such a map (never encoded, or changed since).
std::string decode_tensor_map(const void* map, TensorMapFields* out);

// ---------------------------------------------------------------------------------------------
// Box geometry (pure functions of the fields).

// Elements the box holds along dimension d: ceil(box / element stride), except dimension 0 of a
// non-interleaved map, whose element stride the hardware ignores.
uint32_t tma_box_extent(const TensorMapFields& m, uint32_t d);
// Bytes one load writes to shared memory (and signals): the whole box, out-of-bounds part included.
uint32_t tma_box_bytes(const TensorMapFields& m);

// Swizzle span (bytes of a swizzled row: 32, 64, 128; 0 for none) and the period after which the
// pattern repeats (256, 512, 1024; 0 for none).
uint32_t tma_swizzle_span(CUtensorMapSwizzle s);
uint32_t tma_swizzle_period(CUtensorMapSwizzle s);

// The shared byte offset where byte `linear` of the dense box (dimension 0 fastest) lands when
// the box is written at shared offset `dst`: the 16-byte chunk index within each span-sized row
// of the window XORed with the row's index modulo period/span (absolute-address form, as the MMA
// descriptors read it).
uint32_t tma_smem_offset(CUtensorMapSwizzle s, uint32_t dst, uint32_t linear);

// Global byte offset from the map's address of box element idx (one index per dimension, below
// tma_box_extent) of the box at `coords`; false if the element lies outside the tensor (then it
// is not read, and lands as zero or as the special NaN).
bool tma_global_offset(const TensorMapFields& m, const int32_t* coords, const uint32_t* idx, uint64_t* offset);

// The bit pattern an out-of-bounds element lands as with CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA
// (a quiet NaN of the element type; the "request zero FMA" part is an MMA-side behaviour not
// modelled). With OOB_FILL_NONE the element is zero.
uint64_t tma_oob_nan_bits(CUtensorMapDataType dtype);

// ---------------------------------------------------------------------------------------------
// Instructions (device side; velko::arch forwards here in the simulator build).

// cp.async.bulk.tensor.<rank>d.shared::cluster.global.mbarrier::complete_tx::bytes{.multicast::cluster}
// [smem_dst], [map, {coords}], [bar]{, cta_mask}: checks the operands at issue (faults name the
// block, the thread and the instruction) and queues the copy; its bytes land later, at a
// scheduling point, and the barrier at `bar`'s offset in each destination block then receives
// complete_tx for the whole box. Without multicast the destination is the issuing block.
// A peer destination must not exit before both (a) a cluster barrier phase that the issuer
// arrived in after the issue has completed and the peer waited for it (as for every use of a
// peer's window), and (b) a thread of the peer waited for the phase of its barrier that the box
// completed: the copy can be in flight until then, whatever the cluster barrier says.
void tma_load(const void* map, uint64_t* bar, void* smem_dst, const int32_t* coords, int rank, bool multicast,
              uint16_t cta_mask);
// cp.async.bulk.prefetch.tensor.<rank>d.L2.global [map, {coords}]: operand checks only.
void tma_prefetch(const void* map, const int32_t* coords, int rank);
// prefetch.tensormap [map].
void prefetch_tensormap(const void* map);

// ---------------------------------------------------------------------------------------------
// Between the TMA model and the cluster and mbarrier models (sim/sm90_cluster.cpp,
// sim/sm90_mbarrier.cpp); host code of the simulator.
namespace detail {
// The running thread's barrier.cluster arrivals so far (0 outside a kernel).
uint64_t cluster_arrivals();
// While one lives on this OS thread, uses of peers' windows are recorded as made by a thread with
// `arrivals` cluster barrier arrivals: for work that lands after its issuer moved on.
class IssuedAccess {
  public:
    explicit IssuedAccess(uint64_t arrivals);
    ~IssuedAccess();
    IssuedAccess(const IssuedAccess&) = delete;
    IssuedAccess& operator=(const IssuedAccess&) = delete;

  private:
    void* issuer_;  // the issuing block's cluster record
    uint64_t prev_;
};
// Phases completed so far by the barrier at shared offset `off` of cluster rank `cta_rank` (0 if
// none was initialised there).
uint64_t mbarrier_phases_completed(uint32_t cta_rank, size_t off);
// The most phases of the running block's barrier at `off` that one of its threads saw completed
// at a successful wait (0: no thread has waited on it).
uint64_t mbarrier_phases_seen(size_t off);
}  // namespace detail

}  // namespace sim
