#pragma once
// Stop signals (SIGINT, SIGTERM, and SIGBREAK where it exists). The handler only records the
// request in an atomic counter; the main thread polls or waits for it and acts on it.

#include <chrono>
#include <cstdint>

namespace vtq {

// Registers the recording handler for every stop signal the platform has. A registration the
// platform refuses is skipped silently. Safe to call more than once.
void install_stop_signal_handlers();

// How many stop signals have arrived since the process started. Each signal adds one, so a
// repeated signal is a repeated request.
std::uint64_t stop_request_count();

// Waits at most `timeout` for a stop signal newer than `seen` (a value of stop_request_count()).
// Returns the current count, which is greater than `seen` when a request arrived.
std::uint64_t wait_for_stop_request(std::uint64_t seen, std::chrono::duration<double> timeout);

// A write to a closed pipe or socket (a console that went away, a dropped connection) becomes
// an error return instead of ending the process. Children start with the default again.
void ignore_broken_pipes();

}  // namespace vtq
