// The byte order of SRT payloads: samples travel little-endian, whatever the
// host's order. On a little-endian host these do nothing. Any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>

#include "SupportDefs.h"

constexpr bool kSrtHostIsLittleEndian = std::endian::native == std::endian::little;

// Reverses the bytes of each `sampleSize`-byte sample of `data`, in place.
inline void srt_swap_samples(uint8* data, size_t size, size_t sampleSize) {
	for (size_t at = 0; at + sampleSize <= size; at += sampleSize) {
		for (size_t i = 0; i < sampleSize / 2; i++) {
			uint8 byte = data[at + i];
			data[at + i] = data[at + sampleSize - 1 - i];
			data[at + sampleSize - 1 - i] = byte;
		}
	}
}
