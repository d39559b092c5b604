// A stand-in for the R host: its allocator, its error jumps and its unwind
// protection, with a record of every request and release, so that tests can
// observe what the library asks of the host and make any request fail.
#ifndef CORVANE_TESTS_FAKE_HOST_H
#define CORVANE_TESTS_FAKE_HOST_H

#include <cstddef>
#include <functional>
#include <vector>

namespace fake_host {

struct Event {
  bool request;       // a request (R_chk_calloc) or a release (R_chk_free)
  std::size_t count;  // requests: element count
  std::size_t size;   // requests: element size
  const void* ptr;    // what was handed out or given back
};

// Forgets all events; the request with index fail_at (0-based) of what follows
// raises the host's error instead of returning (-1: none fails).
void reset(long fail_at = -1);
// Called at every request before it is served (cleared by reset).
void on_request(std::function<void()> hook);
const std::vector<Event>& events();
std::size_t live();  // blocks handed out and not yet given back

// Raises the host's error, as R's error functions do: a jump to the innermost
// handler (call, or the host's unwind protection).
[[noreturn]] void raise();

// Runs f as the host runs a .C routine: true when f ended with a host error.
bool call(const std::function<void()>& f);

// What R_init_Corvane registered.
struct Registration {
  int calls = 0;
  const void* c_methods = nullptr;
  const void* others[3] = {nullptr, nullptr, nullptr};
  int dynamic_calls = 0;
  int use_dynamic = -1;
  // The routines lent to other C code (R_RegisterCCallable), in order.
  int callables = 0;
  const char* callable_package = nullptr;
  const char* callable_name = nullptr;
  const void* callable = nullptr;
};
const Registration& registration();

}  // namespace fake_host

#endif  // CORVANE_TESTS_FAKE_HOST_H
