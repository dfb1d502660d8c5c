// Small helpers every test program may use. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "SupportDefs.h"

// Waits until `condition` holds, checking every millisecond, for at most
// `timeout` µs. Returns whether it held. For tests that wait on other
// nodes' control threads; the timeout only bounds a failing test.
bool wait_until(const std::function<bool()>& condition,
                bigtime_t timeout = 10000000);

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir&) = delete;
	TempDir& operator=(const TempDir&) = delete;

	const std::filesystem::path& Path() const { return fPath; }
	// The path of `name` in the folder.
	std::string operator/(const std::string& name) const;
	bool Empty() const;
	// The names in the folder, hidden ones included, sorted.
	std::vector<std::string> Names() const;

private:
	std::filesystem::path fPath;
};
