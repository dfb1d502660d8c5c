// A UDP relay on loopback for the network tests, standing in for a lossy
// link (the machine's kernel has no netem): datagrams from one peer to a
// target port and back, each dropped with a given chance and every one
// delayed by a fixed time. The first datagrams each way pass untouched, so
// that a handshake is not what a test measures. One thread of its own
// relays; the test's thread makes, reads and stops it.
#pragma once

#include <atomic>
#include <thread>

#include "SupportDefs.h"

class UdpRelay {
public:
	// Relays between its own port (Port()) and 127.0.0.1:`target`. `loss`
	// is the chance, 0 to 1, that a datagram is dropped; `delay` in µs.
	UdpRelay(int target, double loss, bigtime_t delay, uint32 seed = 1);
	~UdpRelay();
	UdpRelay(const UdpRelay&) = delete;
	UdpRelay& operator=(const UdpRelay&) = delete;

	int Port() const { return fPort; }
	int64 Relayed() const { return fRelayed.load(); }
	int64 Dropped() const { return fDropped.load(); }

	// Datagrams each way that pass before any is dropped.
	static constexpr int kSpared = 10;

private:
	void Run(double loss, bigtime_t delay, uint32 seed);

	int fFront = -1;
	int fBack = -1;
	int fPort = 0;
	std::atomic<bool> fStop{false};
	std::atomic<int64> fRelayed{0};
	std::atomic<int64> fDropped{0};
	std::thread fThread;
};
