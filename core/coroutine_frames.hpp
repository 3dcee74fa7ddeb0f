#pragma once

// g++ 12 warns -Wmismatched-new-delete at the closing brace of some coroutines:
// having inlined the frame's operator new (Asio's recycling allocator, which
// takes memory from aligned_alloc) and the frame's sized operator delete into
// the coroutine, it does not see that the delete frees through that same
// allocator. A false positive; a source file whose coroutines draw it puts its
// code between KV_COROUTINE_FRAMES_BEGIN and KV_COROUTINE_FRAMES_END, which
// silence that one warning for the code between them, with g++ only.
#if defined(__GNUC__) && !defined(__clang__)
#define KV_COROUTINE_FRAMES_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define KV_COROUTINE_FRAMES_END _Pragma("GCC diagnostic pop")
#else
#define KV_COROUTINE_FRAMES_BEGIN
#define KV_COROUTINE_FRAMES_END
#endif
