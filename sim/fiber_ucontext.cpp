// The sanitizer build switches Boost.Context to its ucontext fibers (BOOST_USE_UCONTEXT), whose
// per-thread activation record lives in a source file that the distribution's libboost_context
// (built for fcontext) does not contain. This is that definition.

#if defined(BOOST_USE_UCONTEXT)

#include <cstddef>

#include <boost/context/fiber.hpp>

namespace boost {
namespace context {
namespace detail {

namespace {
thread_local fiber_activation_record* fib_current_rec = nullptr;
thread_local std::size_t counter = 0;
}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
    if (0 == counter++) fib_current_rec = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
    if (0 == --counter) {
        delete fib_current_rec;
        fib_current_rec = nullptr;
    }
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
    // The thread's main context record, created the first time control passes on each thread.
    thread_local static fiber_activation_record_initializer initializer;
    return fib_current_rec;
}

}  // namespace detail
}  // namespace context
}  // namespace boost

#endif  // BOOST_USE_UCONTEXT
