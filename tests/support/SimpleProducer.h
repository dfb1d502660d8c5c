// SimpleProducer: the connection bookkeeping of a producer with one output,
// shared by the test, fuzz and benchmark sources. What each source sends,
// and what it does with handed-over groups, late notices and requests for
// more, stays in the source itself.
//
// Threads: the hooks run on the control thread; fLock guards fOutput, so
// that other threads may read it through Output().
#pragma once

#include <mutex>

#include "BufferProducer.h"
#include "MediaEventLooper.h"

class SimpleProducer : public BBufferProducer, public BMediaEventLooper {
public:
	// Any thread.
	media_output Output();

	// Hooks, on the control thread; none blocks.
	BMediaAddOn* AddOn(int32* internalID) const override;
	status_t FormatSuggestionRequested(media_type type, int32 quality,
	                                   media_format* format) override;
	// The output's own format is the only one it offers.
	status_t FormatProposal(const media_source& output,
	                        media_format* format) override;
	status_t FormatChangeRequested(const media_source& source,
	                               const media_destination& destination,
	                               media_format* ioFormat,
	                               int32* _deprecated_) override;
	status_t GetNextOutput(int32* cookie, media_output* outOutput) override;
	status_t DisposeOutputCookie(int32 cookie) override;
	// Reserves the output for `where` with the format as proposed.
	status_t PrepareToConnect(const media_source& what,
	                          const media_destination& where,
	                          media_format* format, media_source* outSource,
	                          char* outName) override;
	void Connect(status_t error, const media_source& source,
	             const media_destination& destination,
	             const media_format& format, char* ioName) override;
	void Disconnect(const media_source& what,
	                const media_destination& where) override;
	void EnableOutput(const media_source& what, bool enabled,
	                  int32* _deprecated_) override;

protected:
	// The output is {ControlPort(), 0}, named `name` (cut to 63 characters)
	// and of `format`. The most derived class constructs BMediaNode.
	SimpleProducer(const char* name, const media_format& format);

	// The name PrepareToConnect gives the connection: B_MEDIA_NAME_LENGTH
	// bytes to fill. The base copies the output's name, terminated. Called
	// with fLock held.
	virtual void ConnectionName(char* outName);

	std::mutex fLock;
	media_output fOutput;
};
