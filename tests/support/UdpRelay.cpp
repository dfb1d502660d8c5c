// The tests' UDP relay; see UdpRelay.h. The relay's own thread, apart from
// the constructor and destructor (the test's thread).
#include "UdpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <vector>

#include "OS.h"

namespace {

// Passing port 0 makes the kernel pick a free port, which the constructor reads back with
// getsockname. The caller owns the descriptor; the relay closes both of its own in the destructor.
int loopback_socket(int port) {
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(static_cast<uint16_t>(port));
	bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
	return fd;
}

struct datagram {
	// Arrival time plus the relay's delay. The delay is the same for both directions, so datagrams
	// are queued in order of `due` and Run need only look at the front.
	bigtime_t due;
	bool toTarget;
	std::vector<char> bytes;
};

} // namespace

UdpRelay::UdpRelay(int target, double loss, bigtime_t delay, uint32 seed) {
	fFront = loopback_socket(0);
	sockaddr_in address = {};
	socklen_t length = sizeof(address);
	getsockname(fFront, reinterpret_cast<sockaddr*>(&address), &length);
	fPort = ntohs(address.sin_port);
	// Connected below, so that Run can use plain send, and the kernel hands this socket only
	// datagrams that come from the target.
	fBack = loopback_socket(0);
	sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	to.sin_port = htons(static_cast<uint16_t>(target));
	connect(fBack, reinterpret_cast<sockaddr*>(&to), sizeof(to));
	// Started last, because Run reads both descriptors without a lock.
	fThread = std::thread([this, loss, delay, seed] { Run(loss, delay, seed); });
}

UdpRelay::~UdpRelay() {
	fStop = true;
	// Run still uses the sockets until it has ended, so the join comes before the closes.
	// Datagrams waiting in the queue are discarded.
	fThread.join();
	close(fFront);
	close(fBack);
}

void UdpRelay::Run(double loss, bigtime_t delay, uint32 seed) {
	std::mt19937 random(seed);
	std::uniform_real_distribution<double> chance(0, 1);
	std::deque<datagram> queue;
	sockaddr_in peer = {};
	bool havePeer = false;
	int passed[2] = {0, 0};
	std::vector<char> buffer(65536);
	while (!fStop) {
		pollfd fds[2] = {{fFront, POLLIN, 0}, {fBack, POLLIN, 0}};
		// The 1 ms limit lets the loop send datagrams that fall due, and see fStop, while nothing
		// arrives.
		poll(fds, 2, 1);
		for (int side = 0; side < 2; side++) {
			for (;;) {
				sockaddr_in from = {};
				socklen_t length = sizeof(from);
				ssize_t got =
				    recvfrom(side == 0 ? fFront : fBack, buffer.data(),
				             buffer.size(), MSG_DONTWAIT,
				             reinterpret_cast<sockaddr*>(&from), &length);
				// With MSG_DONTWAIT an empty socket gives -1, which ends the draining of this
				// side. An empty datagram gives 0 and is relayed like others.
				if (got < 0)
					break;
				if (side == 0) {
					// Answers from the target go to whoever sent last.
					peer = from;
					havePeer = true;
				}
				// The first kSpared datagrams of a side skip the draw, so with 10 the eleventh is
				// the first that can be lost.
				if (passed[side] >= kSpared && chance(random) < loss) {
					fDropped++;
					continue;
				}
				passed[side]++;
				queue.push_back({system_time() + delay, side == 0,
				                 std::vector<char>(buffer.begin(),
				                                   buffer.begin() + got)});
			}
		}
		const bigtime_t now = system_time();
		while (!queue.empty() && queue.front().due <= now) {
			const datagram& next = queue.front();
			if (next.toTarget) {
				send(fBack, next.bytes.data(), next.bytes.size(), 0);
			} else if (havePeer) {
				sendto(fFront, next.bytes.data(), next.bytes.size(), 0,
				       reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
			}
			fRelayed++;
			queue.pop_front();
		}
	}
}
