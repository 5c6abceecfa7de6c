// The tile schedule: one warp cuts the batch's key blocks (plus a fixed cost per sequence piece)
// into num_sm_parts nearly equal portions, so the attention launch needs no host round trip.

#include "velko_mla/arch.h"
#include "velko_mla/mla_check.h"
#include "velko_mla/mla_device_checks.h"
#include "velko_mla/velko_fwd_mla_metadata.h"

namespace velko {

// One warp. Record i: {begin_idx, begin_seqlen, end_idx, end_seqlen} in one 16-byte store, then
// {begin_n_split_idx, 0, 0, 0} in words 4-7 (every word written: the result is the same whatever
// the buffer held); num_splits: batch_size + 1 prefix sums of pieces per sequence. Unsigned block
// counts: 2^31 - 1 keys fit.
__global__ void __launch_bounds__(32) get_mla_metadata_kernel(const Mla_metadata_params params) {
    VELKO_SHARED(int[MaxBatchSize], num_blocks_shared);
    VELKO_SHARED(int[MaxBatchSize], num_splits_shared);
    const int lane = threadIdx.x;
    const int batch_size = params.batch_size;
    const int block_size_n = params.block_size_n;
    const int fixed_overhead_num_blocks = params.fixed_overhead_num_blocks;
    const int num_sm_parts = params.num_sm_parts;

    int total_num_blocks = 0;
    for (int b = lane; b < batch_size; b += 32) {
        const int seq_blocks = int((uint32_t(arch::ld_global(params.seqlens_k_ptr + b)) + block_size_n - 1) / block_size_n);
        num_blocks_shared[b] = seq_blocks;
        total_num_blocks += seq_blocks + fixed_overhead_num_blocks;
    }
    for (int offset = 16; offset >= 1; offset /= 2) {
        total_num_blocks += __shfl_xor_sync(0xffffffffu, total_num_blocks, offset);
    }
    __syncwarp();
    if (lane == 0) {  // lane 0 walks the blocks; the others wait at the next __syncwarp
        // No SM parts: no records, and the completeness check below reports the empty schedule.
        const int payload =
            num_sm_parts > 0 ? (total_num_blocks + num_sm_parts - 1) / num_sm_parts + fixed_overhead_num_blocks : 0;
        int now_idx = 0, now_block = 0, now_n_split_idx = 0, cum_num_splits = 0;
        num_splits_shared[0] = 0;
        for (int i = 0; i < num_sm_parts; ++i) {
            int4 record = {now_idx, now_block * block_size_n, 0, 0};
            const int begin_n_split_idx = now_n_split_idx;
            int remain_payload = payload;
            while (now_idx < batch_size) {
                const int need = num_blocks_shared[now_idx] - now_block + fixed_overhead_num_blocks;
                if (remain_payload >= need) {  // the rest of the sequence fits; ties finish it
                    cum_num_splits += now_n_split_idx + 1;
                    num_splits_shared[now_idx + 1] = cum_num_splits;
                    remain_payload -= need;
                    ++now_idx;
                    now_block = 0;
                    now_n_split_idx = 0;
                } else {
                    if (remain_payload - fixed_overhead_num_blocks > 0) {  // cut it here
                        now_block += remain_payload - fixed_overhead_num_blocks;
                        ++now_n_split_idx;
                    }
                    break;
                }
            }
            record.z = now_block > 0 ? now_idx : now_idx - 1;  // an empty batch closes at (-1, 0)
            record.w = now_block > 0 ? now_block * block_size_n
                       : now_idx > 0 ? arch::ld_global(params.seqlens_k_ptr + now_idx - 1) : 0;
            arch::st_global(reinterpret_cast<int4*>(params.tile_scheduler_metadata_ptr) + 2 * i, record);
            arch::st_global(reinterpret_cast<int4*>(params.tile_scheduler_metadata_ptr) + 2 * i + 1,
                            make_int4(begin_n_split_idx, 0, 0, 0));
        }
        MLA_DEVICE_REQUIRE(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
    }
    __syncwarp();

    for (int i = lane; i <= batch_size; i += 32) {
        arch::st_global(params.num_splits_ptr + i, num_splits_shared[i]);
    }
}

}  // namespace velko

void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream) {
    MLA_HOST_CHECK(params.batch_size < MaxBatchSize);
    velko::arch::launch<velko::get_mla_metadata_kernel>(dim3(1, 1, 1), dim3(32, 1, 1), 0, stream, params);
    MLA_CUDA_OK(cudaGetLastError());
}
