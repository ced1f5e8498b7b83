// The array form of the allocations that promise not to throw: see
// system/NoThrowNew.cpp.
#include <stdlib.h>

#include <new>

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
