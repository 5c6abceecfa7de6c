// Extension entry and operator registration. Importing the module only loads the library: its
// static initialisers register the operators; the module itself has no attributes.

#define Py_LIMITED_API 0x03090000
#include <Python.h>

#include <torch/library.h>

#include "velko_mla/platform.h"
#include "velko_mla/velko_mla_api.h"

TORCH_LIBRARY(_velko_mla_k7w2rq9xmd4va, ops) {
    ops.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
    ops.impl("get_mla_metadata", velko::platform::kDispatchKey, &get_mla_metadata);
    // The same schedule with the cost of one piece given (get_mla_metadata's is 5 key blocks).
    ops.def("get_mla_metadata_with_overhead(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k, "
            "int fixed_overhead_num_blocks) -> Tensor[]");
    ops.impl("get_mla_metadata_with_overhead", velko::platform::kDispatchKey, &get_mla_metadata_with_overhead);
    ops.def("mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, "
            "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
            "Tensor! tile_scheduler_metadata, Tensor! num_splits) -> Tensor[]");
    ops.impl("mha_fwd_kvcache_mla", velko::platform::kDispatchKey, &mha_fwd_kvcache_mla);
    // The same step into the caller's own output buffers (graph capture, engines that keep them).
    ops.def("mha_fwd_kvcache_mla_out(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, "
            "Tensor seqlens_k, Tensor block_table, float softmax_scale, bool is_causal, "
            "Tensor tile_scheduler_metadata, Tensor num_splits, Tensor(a!) out, Tensor(b!) lse) -> ()");
    ops.impl("mha_fwd_kvcache_mla_out", velko::platform::kDispatchKey, &mha_fwd_kvcache_mla_out);
    // The same step over an FP8 cache (fp8_656 or fp8_576, told from kcache's dtype and row length).
    ops.def("mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, "
            "Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, "
            "Tensor num_splits, Tensor? kv_scale, bool fp8_math, Tensor(a!) out, Tensor(b!) lse) -> ()");
    ops.impl("mha_fwd_kvcache_mla_fp8", velko::platform::kDispatchKey, &mha_fwd_kvcache_mla_fp8);
    // Sparse decode: each query position attends to the token slots its row of indices names.
    ops.def("sparse_fwd_kvcache_mla(Tensor q, Tensor kcache, Tensor indices, float softmax_scale, "
            "Tensor(a!) out, Tensor(b!) lse) -> ()");
    ops.impl("sparse_fwd_kvcache_mla", velko::platform::kDispatchKey, &sparse_fwd_kvcache_mla);
    // Which kernel a decode call with these tensors runs (velko_mla.kernel_for): one rule, the operator's.
    ops.def("attention_kernel(Tensor q, Tensor kcache) -> str");
    ops.impl("attention_kernel", velko::platform::kDispatchKey, &attention_kernel);
    // The attention kernels' names (velko_mla.KERNELS): the library's own table.
    ops.def("attention_kernels() -> str[]", &attention_kernels);
}

static PyModuleDef velko_module = {
    PyModuleDef_HEAD_INIT,
    "_velko_mla_k7w2rq9xmd4va",  // m_name: the operator namespace
    nullptr,                     // m_doc
    0,                           // m_size
    nullptr,                     // m_methods
    nullptr, nullptr, nullptr, nullptr,
};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velko_mla_k7w2rq9xmd4va(void) {
    if (const char* why = velko::platform::load_error()) {
        PyErr_SetString(PyExc_ImportError, why);
        return nullptr;
    }
    return PyModule_Create2(&velko_module, 3);
}
