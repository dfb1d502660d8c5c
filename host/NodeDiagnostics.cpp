// Sorting standard output by the thread that writes it; see
// NodeDiagnostics.h. The stream is unbuffered, so that each printf reaches
// the write function below at once, on the thread that called it, under the
// stream's own lock: no text of one thread is held back to be written later
// by another, and nothing is left in a buffer at exit.
#include "NodeDiagnostics.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kPrefix[] = "velmor-run: node: ";

pthread_t sMainThread;
node_lines sLines = node_lines::kShow;
int sOutput = STDOUT_FILENO;

bool write_all(int fd, const char* data, size_t size) {
	while (size > 0) {
		ssize_t written = write(fd, data, size);
		if (written < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		data += written;
		size -= size_t(written);
	}
	return true;
}

// The line a node's thread is printing, up to its newline. A line longer
// than the buffer is written in pieces, each with the prefix.
struct pending_line {
	char text[sizeof(kPrefix) - 1 + 1024 + 1];
	size_t size = 0;

	pending_line() {
		memcpy(text, kPrefix, sizeof(kPrefix) - 1);
		size = sizeof(kPrefix) - 1;
	}
	~pending_line() {
		if (size > sizeof(kPrefix) - 1)
			Emit();
	}

	// Writes the prefixed line, newline included, with one write, so that
	// lines of different threads do not interleave on standard error.
	void Emit() {
		text[size++] = '\n';
		if (sLines == node_lines::kShow)
			write_all(STDERR_FILENO, text, size);
		size = sizeof(kPrefix) - 1;
	}

	void Add(const char* data, size_t length) {
		for (size_t i = 0; i < length; i++) {
			if (data[i] == '\n') {
				Emit();
				continue;
			}
			text[size++] = data[i];
			if (size == sizeof(text) - 1)
				Emit();
		}
	}
};

thread_local pending_line tLine;

ssize_t write_sorted(void*, const char* data, size_t size) {
	if (pthread_equal(pthread_self(), sMainThread)) {
		if (!write_all(sOutput, data, size))
			return -1;
		return ssize_t(size);
	}
	tLine.Add(data, size);
	return ssize_t(size);
}

} // namespace

void install_node_diagnostics(node_lines lines, int summaryFD) {
	sMainThread = pthread_self();
	sLines = lines;
	sOutput = summaryFD;
	fflush(stdout);
	cookie_io_functions_t functions = {};
	functions.write = write_sorted;
	FILE* sorted = fopencookie(nullptr, "w", functions);
	if (sorted == nullptr)
		return; // standard output stays as it was
	setvbuf(sorted, nullptr, _IONBF, 0);
	stdout = sorted;
}
