#pragma once

#include <cuda_runtime_api.h>

#include "velko_mla/velko_mla_params.h"

// Largest number of sequences the metadata kernel schedules, plus one: its shared working arrays
// hold MaxBatchSize entries, so batches of at most MaxBatchSize - 1 sequences are accepted.
static constexpr int MaxBatchSize = 4096;

// Enqueues the one-warp schedule kernel on `stream`; ends the process on a failed check or launch.
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);
