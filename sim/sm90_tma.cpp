// Tensor maps (encoder, validation, the simulator's encoding), the box geometry of TMA loads, and
// the load and prefetch instructions.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/core.h"
#include "sim/global_memory.h"
#include "sim/sm90_async.h"
#include "sim/sm90_model.h"
#include "sim/sm90_tma.h"

namespace sim {
namespace {

// The simulator's encoding of a tiled map in the 128 opaque bytes. Real code never reads them;
// the TMA model refuses any map without the tag or whose check word no longer matches (a map
// built by hand, or modified in place).
struct Encoded {
    uint64_t tag;
    uint64_t address;
    uint64_t dim[5];
    uint64_t stride[4];  // bytes, dimensions 1..rank-1
    uint16_t box[5];
    uint8_t elem_stride[5];
    uint8_t dtype, rank, interleave, swizzle, l2_promotion, oob_fill;
    uint8_t pad[11];
    uint64_t check;
};
static_assert(sizeof(Encoded) == sizeof(CUtensorMap), "the encoding fills the 128 opaque bytes");
constexpr uint64_t kTag = 0x70616d726f736e74ull;  // "tnsormap"

uint64_t check_word(const Encoded& e) {
    // FNV-1a over everything before the check word.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&e);
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < offsetof(Encoded, check); ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

thread_local std::string tl_encode_error;

// Element size in bytes of the types the simulated SM 9.0 device moves; 0 for the packed 4/6-bit
// types (a later architecture's: the stricter reading refuses them here) and unknown values.
uint32_t elem_bytes(int dtype) {
    switch (dtype) {
        case CU_TENSOR_MAP_DATA_TYPE_UINT8: return 1;
        case CU_TENSOR_MAP_DATA_TYPE_UINT16:
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
        case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16: return 2;
        case CU_TENSOR_MAP_DATA_TYPE_UINT32:
        case CU_TENSOR_MAP_DATA_TYPE_INT32:
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT32_FTZ:
        case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32:
        case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ: return 4;
        case CU_TENSOR_MAP_DATA_TYPE_UINT64:
        case CU_TENSOR_MAP_DATA_TYPE_INT64:
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT64: return 8;
        default: return 0;
    }
}

bool is_float(int dtype) {
    switch (dtype) {
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT64:
        case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16:
        case CU_TENSOR_MAP_DATA_TYPE_FLOAT32_FTZ:
        case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32:
        case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ: return true;
        default: return false;
    }
}

// The first rule the arguments break, "" if none.
std::string encode_error(const CUtensorMap* map, int dtype, cuuint32_t rank, const void* address,
                         const cuuint64_t* dim, const cuuint64_t* strides, const cuuint32_t* box,
                         const cuuint32_t* elem_strides, int interleave, int swizzle, int l2, int oob) {
    if (map == nullptr) return "tensorMap is null";
    if (reinterpret_cast<uintptr_t>(map) % 64 != 0) return strprintf("tensorMap %p is not 64-byte aligned", static_cast<const void*>(map));
    if (dtype == CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN8B || dtype == CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN16B ||
        dtype == CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B)
        return strprintf("tensorDataType %d: the packed 4/6-bit types are not available on SM 9.0", dtype);
    const uint32_t esize = elem_bytes(dtype);
    if (esize == 0) return strprintf("tensorDataType %d is not a CUtensorMapDataType", dtype);
    if (interleave < CU_TENSOR_MAP_INTERLEAVE_NONE || interleave > CU_TENSOR_MAP_INTERLEAVE_32B)
        return strprintf("interleave %d is not a CUtensorMapInterleave", interleave);
    // The 128B_ATOM_* modes belong to a later architecture (unconfirmed which): refused on SM 9.0.
    if (swizzle < CU_TENSOR_MAP_SWIZZLE_NONE || swizzle > CU_TENSOR_MAP_SWIZZLE_128B)
        return strprintf("swizzle %d is not one of SWIZZLE_NONE/32B/64B/128B", swizzle);
    if (l2 < CU_TENSOR_MAP_L2_PROMOTION_NONE || l2 > CU_TENSOR_MAP_L2_PROMOTION_L2_256B)
        return strprintf("l2Promotion %d is not a CUtensorMapL2promotion", l2);
    if (oob != CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE && oob != CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA)
        return strprintf("oobFill %d is not a CUtensorMapFloatOOBfill", oob);
    if (oob == CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA && !is_float(dtype))
        return strprintf("oobFill NAN_REQUEST_ZERO_FMA needs a floating-point tensorDataType, not %d", dtype);
    if (rank < 1 || rank > 5) return strprintf("tensorRank %u is not in 1..5", rank);
    if (interleave != CU_TENSOR_MAP_INTERLEAVE_NONE && rank < 3)
        return strprintf("tensorRank %u: an interleaved layout needs rank 3 or more", rank);
    if (interleave == CU_TENSOR_MAP_INTERLEAVE_32B && swizzle != CU_TENSOR_MAP_SWIZZLE_32B)
        return "interleave 32B requires swizzle 32B";
    // A null address is refused (stricter reading: the driver's text only asks for alignment).
    if (address == nullptr) return "globalAddress is null";
    const uint64_t addr_align = interleave == CU_TENSOR_MAP_INTERLEAVE_32B ? 32 : 16;
    if (reinterpret_cast<uintptr_t>(address) % addr_align != 0)
        return strprintf("globalAddress %p is not %llu-byte aligned", address, (unsigned long long)addr_align);
    if (dim == nullptr || box == nullptr || elem_strides == nullptr || (rank > 1 && strides == nullptr))
        return "globalDim, globalStrides, boxDim and elementStrides must not be null";
    for (uint32_t d = 0; d < rank; ++d)
        if (dim[d] == 0 || dim[d] > (1ull << 32))
            return strprintf("globalDim[%u] = %llu is not in 1..2^32", d, (unsigned long long)dim[d]);
    const uint64_t stride_align = interleave == CU_TENSOR_MAP_INTERLEAVE_32B ? 32 : 16;
    for (uint32_t d = 0; d + 1 < rank; ++d) {
        const uint64_t s = strides[d];
        if (s % stride_align != 0)
            return strprintf("globalStrides[%u] = %llu is not a multiple of %llu", d, (unsigned long long)s,
                             (unsigned long long)stride_align);
        if (s >= (1ull << 40)) return strprintf("globalStrides[%u] = %llu is not below 2^40", d, (unsigned long long)s);
        // The driver documents each stride as the padded extent of the dimensions below it; whether
        // it refuses overlapping dimensions is unconfirmed, so the stricter reading refuses them.
        const unsigned __int128 below = d == 0 ? (unsigned __int128)dim[0] * esize : (unsigned __int128)strides[d - 1] * dim[d];
        if (s < below)
            return strprintf("globalStrides[%u] = %llu is smaller than the %llu bytes of the dimensions below it", d,
                             (unsigned long long)s, (unsigned long long)below);
    }
    for (uint32_t d = 0; d < rank; ++d)
        if (box[d] == 0 || box[d] > 256) return strprintf("boxDim[%u] = %u is not in 1..256", d, box[d]);
    const uint64_t inner = uint64_t(box[0]) * esize;
    if (interleave == CU_TENSOR_MAP_INTERLEAVE_NONE && inner % 16 != 0)
        return strprintf("boxDim[0] = %u: the inner box of %llu bytes is not a multiple of 16", box[0],
                         (unsigned long long)inner);
    if (interleave == CU_TENSOR_MAP_INTERLEAVE_NONE && swizzle != CU_TENSOR_MAP_SWIZZLE_NONE &&
        inner > tma_swizzle_span(CUtensorMapSwizzle(swizzle)))
        return strprintf("boxDim[0] = %u: the inner box of %llu bytes exceeds the %u-byte swizzle span", box[0],
                         (unsigned long long)inner, tma_swizzle_span(CUtensorMapSwizzle(swizzle)));
    for (uint32_t d = 0; d < rank; ++d)
        if (elem_strides[d] == 0 || elem_strides[d] > 8)
            return strprintf("elementStrides[%u] = %u is not in 1..8", d, elem_strides[d]);
    return "";
}

}  // namespace

CUresult encode_tensor_map_tiled(CUtensorMap* map, CUtensorMapDataType dtype, cuuint32_t rank, void* global_address,
                                 const cuuint64_t* global_dim, const cuuint64_t* global_strides,
                                 const cuuint32_t* box_dim, const cuuint32_t* element_strides,
                                 CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle,
                                 CUtensorMapL2promotion l2_promotion, CUtensorMapFloatOOBfill oob_fill) {
    tl_encode_error = encode_error(map, int(dtype), rank, global_address, global_dim, global_strides, box_dim,
                                   element_strides, int(interleave), int(swizzle), int(l2_promotion), int(oob_fill));
    if (!tl_encode_error.empty()) return CUDA_ERROR_INVALID_VALUE;
    Encoded e;
    std::memset(&e, 0, sizeof e);
    e.tag = kTag;
    e.address = reinterpret_cast<uintptr_t>(global_address);
    for (uint32_t d = 0; d < rank; ++d) {
        e.dim[d] = global_dim[d];
        e.box[d] = uint16_t(box_dim[d]);
        e.elem_stride[d] = uint8_t(element_strides[d]);
        if (d > 0) e.stride[d - 1] = global_strides[d - 1];
    }
    e.dtype = uint8_t(dtype);
    e.rank = uint8_t(rank);
    e.interleave = uint8_t(interleave);
    e.swizzle = uint8_t(swizzle);
    e.l2_promotion = uint8_t(l2_promotion);
    e.oob_fill = uint8_t(oob_fill);
    e.check = check_word(e);
    std::memcpy(map, &e, sizeof e);
    return CUDA_SUCCESS;
}

std::string last_tensor_map_error() { return tl_encode_error; }

std::string decode_tensor_map(const void* map, TensorMapFields* out) {
    Encoded e;
    std::memcpy(&e, map, sizeof e);
    if (e.tag != kTag) return "its 128 bytes were not written by cuTensorMapEncodeTiled";
    if (e.check != check_word(e)) return "its 128 bytes changed after cuTensorMapEncodeTiled wrote them";
    TensorMapFields f{};
    f.dtype = CUtensorMapDataType(e.dtype);
    f.rank = e.rank;
    f.elem_bytes = elem_bytes(e.dtype);
    f.address = e.address;
    f.stride[0] = f.elem_bytes;
    for (uint32_t d = 0; d < 5; ++d) {
        f.dim[d] = d < f.rank ? e.dim[d] : 1;
        f.box[d] = d < f.rank ? e.box[d] : 1;
        f.elem_stride[d] = d < f.rank ? e.elem_stride[d] : 1;
        if (d > 0) f.stride[d] = d < f.rank ? e.stride[d - 1] : 0;
    }
    f.interleave = CUtensorMapInterleave(e.interleave);
    f.swizzle = CUtensorMapSwizzle(e.swizzle);
    f.l2_promotion = CUtensorMapL2promotion(e.l2_promotion);
    f.oob_fill = CUtensorMapFloatOOBfill(e.oob_fill);
    *out = f;
    return "";
}

// ---------------------------------------------------------------------------------------------
// Geometry.

uint32_t tma_box_extent(const TensorMapFields& m, uint32_t d) {
    if (d >= m.rank) return 1;
    if (d == 0 && m.interleave == CU_TENSOR_MAP_INTERLEAVE_NONE) return m.box[0];
    return (m.box[d] + m.elem_stride[d] - 1) / m.elem_stride[d];
}

uint32_t tma_box_bytes(const TensorMapFields& m) {
    uint32_t n = m.elem_bytes;
    for (uint32_t d = 0; d < m.rank; ++d) n *= tma_box_extent(m, d);
    return n;
}

uint32_t tma_swizzle_span(CUtensorMapSwizzle s) {
    switch (s) {
        case CU_TENSOR_MAP_SWIZZLE_32B: return 32;
        case CU_TENSOR_MAP_SWIZZLE_64B: return 64;
        case CU_TENSOR_MAP_SWIZZLE_128B: return 128;
        default: return 0;
    }
}

uint32_t tma_swizzle_period(CUtensorMapSwizzle s) { return 8 * tma_swizzle_span(s); }

uint32_t tma_smem_offset(CUtensorMapSwizzle s, uint32_t dst, uint32_t linear) {
    const uint32_t a = dst + linear;
    switch (s) {
        case CU_TENSOR_MAP_SWIZZLE_32B: return gmma_swizzle(GmmaSwizzle::B32, a);
        case CU_TENSOR_MAP_SWIZZLE_64B: return gmma_swizzle(GmmaSwizzle::B64, a);
        case CU_TENSOR_MAP_SWIZZLE_128B: return gmma_swizzle(GmmaSwizzle::B128, a);
        default: return a;
    }
}

bool tma_global_offset(const TensorMapFields& m, const int32_t* coords, const uint32_t* idx, uint64_t* offset) {
    uint64_t off = 0;
    for (uint32_t d = 0; d < m.rank; ++d) {
        const uint32_t step = (d == 0 && m.interleave == CU_TENSOR_MAP_INTERLEAVE_NONE) ? 1 : m.elem_stride[d];
        const int64_t c = int64_t(coords[d]) + int64_t(idx[d]) * step;
        if (c < 0 || uint64_t(c) >= m.dim[d]) return false;
        off += uint64_t(c) * m.stride[d];
    }
    *offset = off;
    return true;
}

uint64_t tma_oob_nan_bits(CUtensorMapDataType dtype) {
    switch (elem_bytes(dtype)) {
        case 2: return 0x7fffu;  // a NaN as bf16 and as f16
        case 4: return 0x7fffffffu;
        case 8: return 0x7fffffffffffffffull;
        default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Instructions: operand checks shared by loads and prefetches.

namespace {

const char* const kLoadNames[5] = {
    "cp.async.bulk.tensor.1d.shared::cluster.global.mbarrier::complete_tx::bytes",
    "cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes",
    "cp.async.bulk.tensor.3d.shared::cluster.global.mbarrier::complete_tx::bytes",
    "cp.async.bulk.tensor.4d.shared::cluster.global.mbarrier::complete_tx::bytes",
    "cp.async.bulk.tensor.5d.shared::cluster.global.mbarrier::complete_tx::bytes"};
const char* const kMulticastNames[5] = {
    "cp.async.bulk.tensor.1d.shared::cluster.global.mbarrier::complete_tx::bytes.multicast::cluster",
    "cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes.multicast::cluster",
    "cp.async.bulk.tensor.3d.shared::cluster.global.mbarrier::complete_tx::bytes.multicast::cluster",
    "cp.async.bulk.tensor.4d.shared::cluster.global.mbarrier::complete_tx::bytes.multicast::cluster",
    "cp.async.bulk.tensor.5d.shared::cluster.global.mbarrier::complete_tx::bytes.multicast::cluster"};
const char* const kPrefetchNames[5] = {
    "cp.async.bulk.prefetch.tensor.1d.L2.global", "cp.async.bulk.prefetch.tensor.2d.L2.global",
    "cp.async.bulk.prefetch.tensor.3d.L2.global", "cp.async.bulk.prefetch.tensor.4d.L2.global",
    "cp.async.bulk.prefetch.tensor.5d.L2.global"};
constexpr const char* kPrefetchMap = "prefetch.tensormap";

// The map operand: where it may live, and that it is a map the encoder wrote (the hardware reads
// it through the tensormap proxy; a map built or edited by hand is garbage to it).
TensorMapFields map_operand(const char* instr, const void* map) {
    if (map == nullptr) fault(instr, "the tensor map address is null");
    if (reinterpret_cast<uintptr_t>(map) % 64 != 0) fault(instr, strprintf("tensor map at %p is not 64-byte aligned", map));
    // Parameter, constant or global memory only (stricter reading: shared memory is refused).
    if (in_smem(map, 1))
        fault(instr, strprintf("tensor map at shared offset 0x%zx: a map must be in the kernel's parameters or in "
                               "global memory", smem_offset(map)));
    TensorMapFields m;
    const std::string bad = decode_tensor_map(map, &m);
    if (!bad.empty()) fault(instr, strprintf("tensor map at %p: ", map) + bad);
    return m;
}

TensorMapFields tensor_operand(const char* instr, const void* map, int rank) {
    const TensorMapFields m = map_operand(instr, map);
    if (int(m.rank) != rank)
        fault(instr, strprintf("a %dd instruction with a tensor map of rank %u", rank, m.rank));
    if (m.interleave != CU_TENSOR_MAP_INTERLEAVE_NONE)
        fault(instr, "interleaved tensor maps are not modelled by the simulator");
    return m;
}

// The box row by row (dimension 0 fastest, one element per step there): in(offset, pos, n) for
// the n elements of a row inside the tensor, which start at byte `offset` of the tensor and byte
// `pos` of the dense box; out(pos, n) for the elements outside it.
template <class In, class Out> void for_box_rows(const TensorMapFields& m, const int32_t* coords, In&& in, Out&& out) {
    uint32_t ext[5];
    for (uint32_t d = 0; d < 5; ++d) ext[d] = tma_box_extent(m, d);
    const uint32_t eb = m.elem_bytes;
    const int64_t c0 = coords[0];
    const int64_t lo = std::clamp<int64_t>(-c0, 0, ext[0]);
    const int64_t hi = std::clamp<int64_t>(int64_t(m.dim[0]) - c0, lo, ext[0]);
    uint32_t idx[5] = {uint32_t(lo), 0, 0, 0, 0};
    size_t pos = 0;
    for (;;) {
        uint64_t off;
        if (hi > lo && tma_global_offset(m, coords, idx, &off)) {
            if (lo > 0) out(pos, uint32_t(lo));
            in(off, pos + size_t(lo) * eb, uint32_t(hi - lo));
            if (hi < ext[0]) out(pos + size_t(hi) * eb, uint32_t(ext[0] - hi));
        } else {
            out(pos, ext[0]);
        }
        pos += size_t(ext[0]) * eb;
        uint32_t d = 1;
        while (d < 5 && ++idx[d] == ext[d]) idx[d++] = 0;
        if (d == 5) break;
    }
}

// The bytes of the tensor the box reads must lie in the launch's buffers (sim/global_memory.h);
// out-of-bounds elements are filled, not read, and need none.
void check_box_source(const TensorMapFields& m, const int32_t* coords, const char* instr) {
    const char* base = reinterpret_cast<const char*>(uintptr_t(m.address));
    for_box_rows(
        m, coords, [&](uint64_t off, size_t, uint32_t n) { global_check_async_source(base + off, size_t(n) * m.elem_bytes, instr); },
        [](size_t, uint32_t) {});
}

}  // namespace

void tma_prefetch(const void* map, const int32_t* coords, int rank) {
    if (rank < 1 || rank > 5) fatal("tma_prefetch: rank outside 1..5");
    // Any coordinates: out-of-bounds parts are simply not fetched. Whether a prefetch of bytes
    // outside every allocation faults is unconfirmed; the stricter reading reports a box whose
    // in-bounds part lies outside the launch's buffers, as for a load.
    const TensorMapFields m = tensor_operand(kPrefetchNames[rank - 1], map, rank);
    check_box_source(m, coords, kPrefetchNames[rank - 1]);
    yield();
}

void prefetch_tensormap(const void* map) {
    map_operand(kPrefetchMap, map);
    yield();
}

// ---------------------------------------------------------------------------------------------
// Loads. At issue the operands are checked and the box's bytes in every destination are poisoned
// (a read before the barrier completes sees 0xff bytes, a NaN in every float type); the copy is
// then posted as deferred work of the cluster. At a later scheduling point it reads the box from
// global memory, writes it swizzled into each destination through the async proxy and signals
// complete_tx of the whole box to the barrier at the same offset in each destination.

namespace {

struct PendingLoad {
    TensorMapFields map;
    int32_t coords[5];
    uint32_t dst;       // shared offset of the box, the same in every destination
    uint32_t bar;       // shared offset of the barrier, likewise
    uint16_t targets;   // cluster ranks written
    const char* instr;  // the instruction and its issuer, for reports made when it lands (issued_by)
    uint64_t arrivals;  // the issuer's cluster barrier arrivals at the issue
    uint64_t issue;     // its issue number (note_async_issue), which the completion carries
};

// Boxes a peer multicast into this block, by barrier: the block must not exit before one of its
// threads has waited for the barrier phase the last of them completed (the hardware may still be
// writing the box until then; a cluster barrier does not wait for it).
struct PeerLanding {
    uint32_t bar;      // shared offset of the barrier
    uint64_t phase;    // the barrier phase the box's complete_tx went into (phases completed then)
    uint32_t issuer;   // cluster rank of the issuer
    const char* instr;
};
struct PeerLandings {
    std::vector<PeerLanding> by_bar;
};

void note_peer_landing(uint32_t rank, uint32_t bar, uint64_t phase, const char* instr) {
    PeerLandings& pl = peer_block_ext<PeerLandings>(rank);
    for (PeerLanding& l : pl.by_bar)
        if (l.bar == bar) {
            if (phase >= l.phase) l = {bar, phase, cluster_rank_of_current_block(), instr};
            return;
        }
    pl.by_bar.push_back({bar, phase, cluster_rank_of_current_block(), instr});
}

void check_peer_landings_at_exit() {
    const PeerLandings* pl = find_block_ext<PeerLandings>();
    if (!pl) return;
    for (const PeerLanding& l : pl->by_bar)
        if (detail::mbarrier_phases_seen(l.bar) <= l.phase)
            fault("exit", strprintf("the block exits while cluster rank %u's %s may still be writing its shared memory: "
                                    "no thread of this block waited for phase %" PRIu64 " of its barrier at shared "
                                    "offset 0x%x, which the box completes",
                                    l.issuer, l.instr, l.phase, l.bar));
}
const bool registered = (add_block_end_hook(&check_peer_landings_at_exit), true);

// "<instruction> (issued by thread N)", kept for the rest of the run: the landing hands it to the
// mbarrier and cluster models, and a peer's use of a window keeps it for a report at that
// peer's exit, after the load itself is gone.
const char* issued_by(const char* instr, int tid) {
    static std::mutex mu;
    static std::set<std::string> names;
    const std::string name = strprintf("%s (issued by thread %d)", instr, tid);
    std::lock_guard<std::mutex> g(mu);
    return names.insert(name).first->c_str();
}

constexpr unsigned char kTmaPoison = 0xff;

// The dense box, out-of-bounds elements filled; returns the in-bounds bytes. The tensor is read
// through the block's view of global memory (its own buffered stores, the weak mode's delays).
uint64_t gather_box(const PendingLoad& L, unsigned char* out) {
    const TensorMapFields& m = L.map;
    const uint32_t eb = m.elem_bytes;
    const uint64_t nan = tma_oob_nan_bits(m.dtype);
    const bool nan_fill = m.oob_fill == CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA;
    const char* base = reinterpret_cast<const char*>(uintptr_t(m.address));
    uint64_t read = 0;
    for_box_rows(
        m, L.coords,
        [&](uint64_t off, size_t pos, uint32_t n) {
            global_read_async(base + off, out + pos, size_t(n) * eb);
            read += uint64_t(n) * eb;
        },
        [&](size_t pos, uint32_t n) {
            if (!nan_fill) {
                std::memset(out + pos, 0, size_t(n) * eb);
                return;
            }
            for (uint32_t i = 0; i < n; ++i) std::memcpy(out + pos + size_t(i) * eb, &nan, eb);  // little-endian: the low eb bytes
        });
    return read;
}

// Every swizzle moves 16-byte chunks within their 128-byte line (the destination is 128-byte
// aligned): a box of whole lines covers exactly [dst, dst + bytes), in some order.
bool whole_lines(uint32_t bytes) { return bytes % 128 == 0; }

// Writes the dense box into a destination window as the swizzle places it: 16-byte chunks move
// as a whole (the destination is 128-byte aligned and rows are multiples of 16 bytes).
void place_box(const PendingLoad& L, uint32_t rank, const unsigned char* box, uint32_t bytes) {
    if (!whole_lines(bytes)) {
        for (uint32_t c = 0; c < bytes; c += 16)
            async_proxy_write(rank, tma_smem_offset(L.map.swizzle, L.dst, c), box + c, 16);
        return;
    }
    char* window = async_proxy_span(rank, L.dst, bytes);
    if (L.map.swizzle == CU_TENSOR_MAP_SWIZZLE_NONE) {
        std::memcpy(window + L.dst, box, bytes);
        return;
    }
    // Within a 128-byte line (the destination is 128-byte aligned) a swizzle is an XOR of the chunk
    // offsets by the line's own pattern: one offset per line gives it.
    for (uint32_t c = 0; c < bytes; c += 128) {
        const uint32_t line = L.dst + c;
        const uint32_t x = tma_smem_offset(L.map.swizzle, L.dst, c) ^ line;
        for (uint32_t j = 0; j < 128; j += 16) std::memcpy(window + line + (j ^ x), box + c + j, 16);
    }
}

void land(void* p) {
    std::unique_ptr<PendingLoad> L(static_cast<PendingLoad*>(p));
    const detail::IssuedAccess issued(L->arrivals);
    const uint32_t own = cluster_rank_of_current_block();
    const uint32_t bytes = tma_box_bytes(L->map);
    static thread_local std::vector<unsigned char> box;  // the gather writes every byte of the box
    if (box.size() < bytes) box.resize(bytes);
    const uint64_t read = gather_box(*L, box.data());
    LaunchCounters& c = counters();
    c.global_read_bytes += read;
    for (uint32_t r = 0; r < 16; ++r)
        if (L->targets >> r & 1) {
            place_box(*L, r, box.data(), bytes);
            c.shared_write_bytes += bytes;
            const uint64_t phase = r == own ? 0 : detail::mbarrier_phases_completed(r, L->bar);
            mbarrier_complete_tx(r, L->bar, bytes, L->instr, L->issue);
            if (r != own) note_peer_landing(r, L->bar, phase, L->instr);
        }
}

}  // namespace

void tma_load(const void* map, uint64_t* bar, void* smem_dst, const int32_t* coords, int rank, bool multicast,
              uint16_t cta_mask) {
    if (rank < 1 || rank > 5) fatal("tma_load: rank outside 1..5");
    const char* instr = (multicast ? kMulticastNames : kLoadNames)[rank - 1];
    const TensorMapFields m = tensor_operand(instr, map, rank);
    const uint32_t bytes = tma_box_bytes(m);
    if (!in_smem(smem_dst, 1))
        fault(instr, strprintf("destination %p is not inside the block's shared window (%p, %zu bytes)", smem_dst,
                               static_cast<void*>(smem_base()), smem_size()));
    const size_t dst = smem_offset(smem_dst, instr);
    if (dst % 128 != 0) fault(instr, strprintf("destination shared offset 0x%zx is not 128-byte aligned", dst));
    // Whether the hardware faults on a swizzled box off its pattern's period is unconfirmed; the
    // stricter reading refuses it (the MMA descriptors would read such a box wrongly anyway).
    const uint32_t period = tma_swizzle_period(m.swizzle);
    if (period != 0 && dst % period != 0)
        fault(instr, strprintf("destination shared offset 0x%zx is not aligned to the %u-byte period of the "
                               "tensor map's %u-byte swizzle", dst, period, tma_swizzle_span(m.swizzle)));
    if (!in_smem(bar, 8))
        fault(instr, strprintf("mbarrier %p is not inside the block's shared window", static_cast<void*>(bar)));
    const size_t bar_off = smem_offset(bar, instr);
    if (bar_off % 8 != 0) fault(instr, strprintf("mbarrier at shared offset 0x%zx is not 8-byte aligned", bar_off));

    const uint32_t own = cluster_rank_of_current_block(), size = cluster_size_of_current_block();
    uint16_t targets = uint16_t(1u << own);
    if (multicast) {
        if (cta_mask == 0) fault(instr, "cta_mask is 0: the box would land nowhere");
        if (size < 16 && (cta_mask >> size) != 0)
            fault(instr, strprintf("cta_mask 0x%04x names rank %d, but the cluster has %u blocks", unsigned(cta_mask),
                                   int(size) + __builtin_ctz(uint32_t(cta_mask) >> size), size));
        targets = cta_mask;
    }
    // The box's footprint: a swizzle moves 16-byte chunks within their row of the span, so a box
    // whose rows do not fill the swizzle's rows may reach past dst + bytes.
    // (A box of whole 128-byte lines stays within its lines.)
    uint32_t end = uint32_t(dst) + bytes;
    if (!whole_lines(bytes))
        for (uint32_t c = 0; c < bytes; c += 16) end = std::max(end, tma_smem_offset(m.swizzle, uint32_t(dst), c) + 16);
    for (uint32_t r = 0; r < 16; ++r)
        if (targets >> r & 1) {
            const size_t window = r == own ? smem_size() : cluster_peer_smem_size(r);
            if (end > window)
                fault(instr, strprintf("the %u-byte box at shared offset 0x%zx runs past the %zu-byte window of "
                                       "cluster rank %u", bytes, dst, window, r));
        }
    // Until it lands the box reads as 0xff bytes (a NaN in every float type).
    static const unsigned char poison[16] = {kTmaPoison, kTmaPoison, kTmaPoison, kTmaPoison, kTmaPoison, kTmaPoison,
                                             kTmaPoison, kTmaPoison, kTmaPoison, kTmaPoison, kTmaPoison, kTmaPoison,
                                             kTmaPoison, kTmaPoison, kTmaPoison, kTmaPoison};
    const char* issuer = issued_by(instr, thread_id());
    const uint64_t issue = new_async_issue();
    for (uint32_t r = 0; r < 16; ++r)
        if (targets >> r & 1) {
            if (whole_lines(bytes)) note_async_issue(r, dst, bytes, issue, issuer);
            else
                for (uint32_t c = 0; c < bytes; c += 16)
                    note_async_issue(r, tma_smem_offset(m.swizzle, uint32_t(dst), c), 16, issue, issuer);
        }
    for (uint32_t r = 0; r < 16; ++r)
        if (targets >> r & 1) {
            if (whole_lines(bytes)) {
                std::memset(async_proxy_span(r, dst, bytes) + dst, kTmaPoison, bytes);
                continue;
            }
            for (uint32_t c = 0; c < bytes; c += 16)
                async_proxy_write(r, tma_smem_offset(m.swizzle, uint32_t(dst), c), poison, 16);
        }

    check_box_source(m, coords, instr);
    (void)registered;
    auto* L = new PendingLoad{m,       {0, 0, 0, 0, 0}, uint32_t(dst), uint32_t(bar_off),
                              targets, issuer, detail::cluster_arrivals(), issue};
    for (int d = 0; d < rank; ++d) L->coords[d] = coords[d];
    post_async(&land, L);
}

}  // namespace sim
