// Where coroutine frames come from. Included before anything else in every
// C++ file of the project (cmake/tarnisol.cmake), so that each file that
// defines a coroutine sees the same allocation functions.
//
// Asio keeps a few freed frames per thread and hands one out again when it is
// large enough, first fit; a miss throws a kept block away and takes a new
// one with aligned_alloc. A proxied request has a dozen frames of a dozen
// sizes alive at once, interleaved with other connections' requests, and
// under load nearly every frame missed: each cost a scan of the kept blocks,
// an aligned allocation (the allocator's slow path) and a free. The
// allocator's own per-thread caches are kept by size class, so frames go
// to it directly, with their size given back when freed.
#pragma once

#include <boost/asio/detail/thread_info_base.hpp>

#include <cstddef>
#include <new>

namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(thread_info_base::awaitable_frame_tag,
                                                                              thread_info_base*, std::size_t size,
                                                                              std::size_t) {
  // Frames are asked for with the default alignment, which operator new gives.
  return ::operator new(size);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(thread_info_base::awaitable_frame_tag,
                                                                               thread_info_base*, void* pointer,
                                                                               std::size_t size) {
  ::operator delete(pointer, size);
}

}  // namespace boost::asio::detail
