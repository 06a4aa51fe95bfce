#pragma once
// Every call into the host goes through here. A host may call the library's functions from inside
// a callback; the work they start waits until that callback has returned, so that no callback of
// the host ever runs inside another (a host holding a lock in its callback would wait on itself).

namespace kivo::bridge::host_callback {

using Callback = void (*)(const char*);

// Main actor: hands `text` to `callback`.
void invoke(Callback callback, const char* text);

// Whether the calling thread is inside a host callback now.
bool running();

}  // namespace kivo::bridge::host_callback
