// Small helpers every test program may use. Any thread.
#include "TestSupport.h"

#include "OS.h"

bool wait_until(const std::function<bool()>& condition, bigtime_t timeout) {
	const bigtime_t deadline = system_time() + timeout;
	while (!condition()) {
		if (system_time() >= deadline)
			return condition();
		snooze(1000);
	}
	return true;
}
