// How readers wait on ports: a reader whose messages come seldom must not
// burn its processor watching, and many more readers than processors must
// still get every message in order, without a writer being starved.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <time.h>

#include "OS.h"

namespace {

int64 thread_cpu_us() {
	struct timespec now;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return static_cast<int64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

TEST(PortWatch, AReaderWhoseMessagesComeSeldomSpendsAlmostNoProcessorTime) {
	const port_id port = create_port(8, "seldom");
	ASSERT_GT(port, 0);
	const int32 kMessages = 100;
	std::atomic<int64> readerCpu{0};
	std::atomic<int32> received{0};
	std::thread reader([&] {
		const int64 start = thread_cpu_us();
		for (int32 i = 0; i < kMessages; i++) {
			int32 code = 0;
			int32 value = 0;
			if (read_port(port, &code, &value, sizeof(value)) != sizeof(value))
				break;
			received.fetch_add(1);
		}
		readerCpu.store(thread_cpu_us() - start);
	});
	// 3 ms apart, as a real-time stream's buffers come: 0.3 s in all.
	bool written = true;
	for (int32 i = 0; i < kMessages && written; i++) {
		snooze(3000);
		written = write_port(port, 1, &i, sizeof(i)) == B_OK;
	}
	if (!written)
		delete_port(port); // the reader gives up
	reader.join();
	EXPECT_TRUE(written);
	EXPECT_EQ(received.load(), kMessages);
	// A reader that watched through every gap would spend the whole 0.3 s;
	// one that parks spends a wake-up a message, and a few early watches.
	EXPECT_LT(readerCpu.load(), 60000) << readerCpu.load() << " us";
	delete_port(port);
}

TEST(PortWatch, ManyMoreReadersThanProcessorsGetEveryMessageInOrder) {
	const int32 kReaders = std::max<int32>(
	    64, 4 * static_cast<int32>(std::thread::hardware_concurrency()));
	const int32 kMessages = 300;
	std::vector<port_id> ports;
	for (int32 i = 0; i < kReaders; i++) {
		ports.push_back(create_port(4, "reader"));
		ASSERT_GT(ports.back(), 0);
	}
	std::unique_ptr<std::atomic<int32>[]> wrong(
	    new std::atomic<int32>[kReaders]);
	std::unique_ptr<std::atomic<int32>[]> got(new std::atomic<int32>[kReaders]);
	std::vector<std::thread> readers;
	for (int32 r = 0; r < kReaders; r++) {
		wrong[r] = 0;
		got[r] = 0;
		readers.emplace_back([&, r] {
			for (int32 expected = 0; expected < kMessages; expected++) {
				int32 code = 0;
				int32 value = -1;
				if (read_port(ports[r], &code, &value, sizeof(value)) < 0)
					return;
				if (value != expected)
					wrong[r]++;
				got[r]++;
			}
		});
	}
	// One writer hands every reader each message in turn, as the node
	// hands its outputs each buffer; a full port makes it wait.
	int32 failed = 0;
	for (int32 i = 0; i < kMessages; i++) {
		for (int32 r = 0; r < kReaders; r++) {
			if (write_port(ports[r], 1, &i, sizeof(i)) != B_OK)
				failed++;
		}
	}
	EXPECT_EQ(failed, 0);
	if (failed > 0) {
		for (port_id port : ports)
			delete_port(port); // the readers give up
	}
	for (std::thread& reader : readers)
		reader.join();
	for (int32 r = 0; r < kReaders; r++) {
		EXPECT_EQ(got[r].load(), kMessages) << "reader " << r;
		EXPECT_EQ(wrong[r].load(), 0) << "reader " << r;
		delete_port(ports[r]);
	}
}

} // namespace
