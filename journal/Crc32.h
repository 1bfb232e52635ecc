// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
#pragma once

#include <stddef.h>
#include <stdint.h>

uint32_t Crc32(const uint8_t* data, size_t size);
