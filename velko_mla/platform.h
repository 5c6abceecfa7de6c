#pragma once
// Host seam: the device facilities the operators use. The GPU build takes them from PyTorch's
// CUDA support; the simulator build from the simulated device, whose memory is host memory, so
// its "device tensors" are CPU tensors.

#include <ATen/ATen.h>
#include <c10/core/DeviceType.h>

#if defined(VELKO_SIM)
#include "sim/core.h"
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#endif

namespace velko::platform {

struct DeviceProperties {
    int major;
    int minor;
    int multiprocessor_count;
};

#if defined(VELKO_SIM)
inline constexpr c10::DispatchKey kDispatchKey = c10::DispatchKey::CPU;

inline bool is_device_tensor(const at::Tensor& t) { return t.device().is_cpu(); }

inline DeviceProperties current_device_properties() {
    const auto p = ::sim::device_properties();
    return {p.major, p.minor, p.multiprocessor_count};
}

// One simulated device: nothing to switch.
struct DeviceGuard {
    explicit DeviceGuard(const at::Device&) {}
};

inline cudaStream_t current_stream() { return nullptr; }
#else
inline constexpr c10::DispatchKey kDispatchKey = c10::DispatchKey::CUDA;

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }

inline DeviceProperties current_device_properties() {
    const cudaDeviceProp* p = at::cuda::getCurrentDeviceProperties();
    return {p->major, p->minor, p->multiProcessorCount};
}

using DeviceGuard = c10::cuda::CUDAGuard;

inline cudaStream_t current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }
#endif

}  // namespace velko::platform
