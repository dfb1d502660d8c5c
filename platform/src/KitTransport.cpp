// The choice of the process's transport: made once, on first use, and kept
// for the life of the process (ports of one transport mean nothing to the
// other). Any thread.

#include "KitTransport.h"

#include <cstdio>

kit_transport& kit_current_transport() {
	// Never destroyed: threads may still use ports while the process exits.
	static kit_transport* sTransport = kit_make_embedded_transport();
	return *sTransport;
}
