// A minimal message object: add-ons receive one as their configuration.
// The kit carries no fields in it.
#pragma once

#include "SupportDefs.h"

// A message: only its code, `what`. Add-ons receive one as a node's
// configuration.
class BMessage {
public:
	// A message with the code `what`.
	explicit BMessage(uint32 what = 0) : what(what) {}
	// The message's code.
	uint32 what;
};
