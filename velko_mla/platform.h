#pragma once
// Host seam: the device facilities the operators use. The GPU build takes them from PyTorch's
// CUDA support; the simulator build from the simulated device, whose memory is host memory, so
// its "device tensors" are CPU tensors.

#include <ATen/ATen.h>
#include <c10/core/DeviceType.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

#if defined(VELKO_SIM)
#include "sim/core.h"
#include "sim/global_memory.h"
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

// A tensor a launch may touch, the pointer to it that the parameter record carries, the alignment
// the kernels need of that pointer, and whether the launch writes it.
struct LaunchBuffer {
    const char* name;
    const at::Tensor& tensor;
    const void* argument;
    size_t align;
    bool writable;
};

#if defined(VELKO_SIM)
inline constexpr c10::DispatchKey kDispatchKey = c10::DispatchKey::CPU;

// While it lives, every launch of this host thread may touch only these tensors: the simulated
// device reports any global access outside their extents (a write into one it only reads, too)
// and refuses a launch whose argument pointers are misaligned or outside their tensors.
class LaunchBuffers {
  public:
    explicit LaunchBuffers(std::initializer_list<LaunchBuffer> buffers) : declared_(convert(buffers)) {}

  private:
    static std::vector<::sim::GlobalBuffer> convert(std::initializer_list<LaunchBuffer> buffers) {
        std::vector<::sim::GlobalBuffer> out;
        for (const LaunchBuffer& b : buffers) {
            const at::Tensor& t = b.tensor;
            // Extent of the strided view: from its lowest to its highest element.
            int64_t lo = 0, hi = 0;
            for (int64_t d = 0; d < t.dim(); ++d) {
                const int64_t span = (t.size(d) - 1) * t.stride(d);
                if (span < 0) lo += span;
                else hi += span;
            }
            const size_t item = t.element_size();
            const char* base = static_cast<const char*>(t.data_ptr()) + lo * int64_t(item);
            const size_t bytes = t.numel() == 0 ? 0 : size_t(hi - lo + 1) * item;
            out.push_back({b.name, base, bytes, b.argument, b.align, b.writable});
        }
        return out;
    }
    ::sim::LaunchBuffers declared_;
};


inline bool is_device_tensor(const at::Tensor& t) { return t.device().is_cpu(); }

inline DeviceProperties current_device_properties() {
    const auto p = ::sim::device_properties();
    return {p.major, p.minor, p.multiprocessor_count};
}

// Why the library cannot run in this process (reported when the module loads), or nullptr.
inline const char* load_error() { return ::sim::load_error(); }

// One simulated device: nothing to switch.
struct DeviceGuard {
    explicit DeviceGuard(const at::Device&) {}
};

inline cudaStream_t current_stream() { return nullptr; }
#else
inline constexpr c10::DispatchKey kDispatchKey = c10::DispatchKey::CUDA;

// The device checks no buffer list.
struct LaunchBuffers {
    explicit LaunchBuffers(std::initializer_list<LaunchBuffer>) {}
};

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }

inline const char* load_error() { return nullptr; }

inline DeviceProperties current_device_properties() {
    const cudaDeviceProp* p = at::cuda::getCurrentDeviceProperties();
    return {p->major, p->minor, p->multiProcessorCount};
}

using DeviceGuard = c10::cuda::CUDAGuard;

inline cudaStream_t current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }
#endif

}  // namespace velko::platform
