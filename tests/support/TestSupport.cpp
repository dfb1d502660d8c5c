// Small helpers every test program may use. Any thread.
#include "TestSupport.h"

#include <stdlib.h>

#include <algorithm>

#include "OS.h"

namespace fs = std::filesystem;

// Polls the condition instead of blocking on a signal, so it suits state that other threads
// change; TempDir below gives each test its own folder.
bool wait_until(const std::function<bool()>& condition, bigtime_t timeout) {
	const bigtime_t deadline = system_time() + timeout;
	while (!condition()) {
		// The final check counts a condition that came true during the last snooze.
		if (system_time() >= deadline)
			return condition();
		snooze(1000);
	}
	return true;
}

TempDir::TempDir() {
	std::string pattern =
	    (fs::temp_directory_path() / "velmor-test-XXXXXX").string();
	// mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
	std::vector<char> name(pattern.begin(), pattern.end());
	name.push_back('\0');
	fPath = mkdtemp(name.data());
}

TempDir::~TempDir() {
	// The error_code overload keeps the destructor from throwing.
	std::error_code ignored;
	fs::remove_all(fPath, ignored);
}

std::string TempDir::operator/(const std::string& name) const {
	return (fPath / name).string();
}

bool TempDir::Empty() const {
	return fs::is_empty(fPath);
}

std::vector<std::string> TempDir::Names() const {
	std::vector<std::string> names;
	for (const auto& entry : fs::directory_iterator(fPath))
		names.push_back(entry.path().filename().string());
	// directory_iterator promises no order.
	std::sort(names.begin(), names.end());
	return names;
}
