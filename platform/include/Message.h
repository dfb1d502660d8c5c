// A minimal message object: add-ons receive one as their configuration.
// The kit carries no fields in it.
#pragma once

#include "SupportDefs.h"

class BMessage {
public:
	explicit BMessage(uint32 what = 0) : what(what) {}
	uint32 what;
};
