#pragma once
// Fatal checks of the launch layer: one line on standard error, then exit(1) through the
// normal exit path so the atexit handlers (image unregistration) still run.

#include <cstdio>
#include <cstdlib>

#include <cuda_runtime_api.h>

// The process ends here. Under pytest, say which test ends it: the runner prints no summary and
// no test name for a process that exits in the middle of a test.
inline void mla_fatal_exit() {
    if (const char* test = std::getenv("PYTEST_CURRENT_TEST")) {
        std::fprintf(stderr, "velko: the process exits during %s\n", test);
    }
    std::exit(1);
}

#define MLA_HOST_CHECK(cond)                                                               \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond); \
            mla_fatal_exit();                                                              \
        }                                                                                  \
    } while (0)

#define MLA_CUDA_OK(expr)                                                                  \
    do {                                                                                   \
        cudaError_t velko_status_ = (expr);                                                \
        if (velko_status_ != cudaSuccess) {                                                \
            std::fprintf(stderr, "CUDA error (%s:%d): %s\n", __FILE__, __LINE__,           \
                         cudaGetErrorString(velko_status_));                               \
            mla_fatal_exit();                                                              \
        }                                                                                  \
    } while (0)
