// The allocation forms that promise not to throw, new (std::nothrow) and
// new (std::nothrow)[], for the library and everything linked into it.
//
// The C++ library's own versions call the throwing operator new inside a
// try block and turn its std::bad_alloc into null. That one failed
// allocation then starts the run time's exception machinery on the calling
// thread, which keeps a per-thread record (semaphores, an event and a
// duplicate of the thread handle) that a library inside a host process
// never gives back, not even when it is unloaded. These go to the C run
// time's allocator directly: a failed allocation is a null pointer and
// nothing else. The memory is released by the ordinary operator delete,
// which frees what malloc gave, as the C++ library's own forms do.
//
// Each form has an object file of its own, so that a test executable that
// brings its own form of one (an allocation seam) still links the other.
#include <stdlib.h>

#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
