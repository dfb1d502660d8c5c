// What tests of the media server check at their end: that the server's
// counts came back to what they were. The test's thread.
#pragma once

#include <functional>

#include "wire/ServerProtocol.h"

// Waits (up to 10 s) until `now()` gives `baseline` again, then expects
// each count to be its baseline's.
void expect_counts_back(const std::function<media_server::counts()>& now,
                        const media_server::counts& baseline);
