// Release on every way out of a call, the host's errors included.
//
// The host allocator does not return when it cannot satisfy a request: it
// raises an R error, which longjmps out of the library. A call that already
// holds storage would leak it. with_release runs body(data) under
// R_UnwindProtect and then release(data), both after a normal return and
// before a host error raised inside body goes on. The owner keeps what it has
// taken in data (slots that start out null and are set as each request
// returns) and release frees whatever is set, in the owner's fixed order; on a
// normal return that is exactly the owner's ordinary sequence of releases.
//
// body and release must not hold objects with destructors: the host's error
// passes through their frames without unwinding them.
#ifndef CORVANE_STORAGE_GUARD_H
#define CORVANE_STORAGE_GUARD_H

namespace corvane {

void with_release(void (*body)(void* data), void (*release)(void* data), void* data);

}  // namespace corvane

#endif  // CORVANE_STORAGE_GUARD_H
