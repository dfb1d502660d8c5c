// Cleaning up after a client of the media server that hung up, misbehaved
// or died: every connection between one of its nodes and a node of another
// process is undone by telling the survivor, as the roster would (the
// producer's Disconnect or the consumer's Disconnected), the buffers sent
// to its ports go back to their makers, and then its groups, its nodes and
// its ports go, its ports marked deleted in their shared rings first, so
// that every process's callers on them return at once. The server's one
// thread.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KitProtocol.h"
#include "MediaServer.h"
#include "wire/GroupArea.h"
#include "wire/PortRing.h"

void MediaServer::Drop(int number, const char* why) {
	auto found = fClients.find(number);
	if (found == fClients.end())
		return;
	client gone = found->second;
	close(gone.fd);
	fClients.erase(found);
	GiveBack(gone.pid, &process::clients);

	// Its ports refuse every writer first, so that no buffer is sent to it
	// after the buffers it had are counted up below; the entries stay until
	// the end, so that its ports are still known as its own.
	for (int32 i = 0; i < kMaxPorts; i++) {
		port& each = fPorts[i];
		if (each.id == 0 || each.owner != number)
			continue;
		PortRing ring;
		if (ring.Attach(each.area.address, each.area.size, true))
			ring.MarkDeleted();
	}

	int32 connections = 0;
	for (size_t i = 0; i < fConnections.size();) {
		const connection each = fConnections[i];
		if (OwnerOfPort(each.source.port) == number ||
		    OwnerOfPort(each.destination.port) == number) {
			Undo(each, number, true);
			RemoveConnection(i);
			connections++;
		} else {
			i++;
		}
	}
	ReturnBuffersOf(number);
	int32 groups = 0;
	for (auto it = fGroups.begin(); it != fGroups.end();) {
		auto next = std::next(it);
		if (it->second.owner == number) {
			RemoveGroup(it);
			groups++;
		}
		it = next;
	}
	int32 nodes = 0;
	for (auto it = fNodes.begin(); it != fNodes.end();) {
		auto next = std::next(it);
		if (it->second.owner == number) {
			RemoveNode(it->first);
			nodes++;
		}
		it = next;
	}
	int32 ports = 0;
	for (int32 i = 0; i < kMaxPorts; i++) {
		if (fPorts[i].id != 0 && fPorts[i].owner == number) {
			DeletePort(fPorts[i].id);
			ports++;
		}
	}
	// A client that hangs up is the normal end; the rest are faults.
	if (!fOptions.verbose && strcmp(why, "hung up") == 0)
		return;
	fprintf(stderr,
	        "velmor-media-server: client %d (pid %d) %s; cleaned up %d nodes, "
	        "%d ports, %d connections, %d groups\n",
	        number, int(gone.pid), why, int(nodes), int(ports),
	        int(connections), int(groups));
}

void MediaServer::Undo(const connection& gone, int deadClient,
                       bool processDied) {
	kit::connection_request request{};
	request.header.reply_port = fOwnPort;
	request.header.cookie =
	    processDied ? kit::kUndoProcessDiedCookie : kit::kUndoPortDeletedCookie;
	request.source = media_source(gone.source.port, gone.source.id);
	request.destination =
	    media_destination(gone.destination.port, gone.destination.id);
	auto tell = [&](port_id to, int32 code) {
		port* entry = PortFor(to);
		if (entry == nullptr || entry->owner == deadClient)
			return;
		WriteToClient(to, code, &request, sizeof(request));
	};
	tell(gone.source.port, kit::kProducerDisconnect);
	tell(gone.destination.port, kit::kConsumerDisconnected);
}

void MediaServer::ReturnBuffersOf(int deadClient) {
	for (auto& entry : fGroups) {
		group& each = entry.second;
		if (each.owner == deadClient)
			continue;
		auto* records = static_cast<shared_buffer_record*>(each.area.address);
		for (int32 i = 0; i < each.count; i++) {
			// Where the buffer was sent, or where it arrived: either may
			// be a port of the dead client.
			for (std::atomic<int32>* where :
			     {&records[i].sent_to, &records[i].arrived_at}) {
				port_id at = where->load(std::memory_order_acquire);
				if (at <= 0 || OwnerOfPort(at) != deadClient)
					continue;
				where->store(0, std::memory_order_release);
				buffer_returned_message message;
				message.buffer = each.first_id + i;
				message.port = at;
				message.delivery =
				    records[i].delivery.load(std::memory_order_relaxed);
				message.reserved = 0;
				WriteToClient(each.return_port, kBufferReturnedCode, &message,
				              sizeof(message));
			}
		}
	}
}
