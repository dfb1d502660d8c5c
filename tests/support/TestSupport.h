// Small helpers every test program may use. Any thread.
#pragma once

#include <functional>

#include "SupportDefs.h"

// Waits until `condition` holds, checking every millisecond, for at most
// `timeout` µs. Returns whether it held. For tests that wait on other
// nodes' control threads; the timeout only bounds a failing test.
bool wait_until(const std::function<bool()>& condition,
                bigtime_t timeout = 10000000);
