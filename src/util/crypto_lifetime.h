#pragma once
// How long OpenSSL's process-wide state lives.

namespace md {

// Keeps OpenSSL's process-wide state until the process is gone instead of freeing it in an exit
// handler. Threads of the gRPC library end on their own schedule and can still be running while
// the process exits; freeing the state under them drops what they hold (their error queues) or
// lets them touch freed memory. Call it first thing in main, before anything uses OpenSSL.
void KeepCryptoStateUntilExit();

}  // namespace md
