// The checksum sink; see ChecksumSink.h. Constructed and destroyed on the
// host's thread; its hooks run on its control thread.
#include "ChecksumSink.h"

#include <string>

namespace {

std::string checksum_sink_name(int32 number) {
	return "Checksum Sink " + std::to_string(number);
}

} // namespace

ChecksumSink::ChecksumSink(int32 number, bigtime_t latency, bool playOut,
                           std::shared_ptr<StreamTally> tally)
    : BMediaNode(checksum_sink_name(number).c_str()),
      HostSink(media_raw_audio_format::wildcard, latency, playOut,
               std::move(tally)) {}

ChecksumSink::~ChecksumSink() {
	Quit();
}

bool ChecksumSink::Consume(const void*, size_t, size_t, StreamTally*) {
	return true;
}
