// Compressed images ("TVX_LZH"): a 29-byte header followed by data in the
// adaptive-Huffman LZ format described in unpack.cpp.
//
// Header: bytes 0-6 the magic, byte 20 the 8-bit sum of the unpacked bytes,
// bytes 25-28 the unpacked size (little-endian); the others are not read.
#pragma once

#include "kernel/types.h"

constexpr u32 LZH_MAGIC_LEN = 7;
constexpr u32 LZH_SUM_OFFSET = 20;
constexpr u32 LZH_SIZE_OFFSET = 25;
constexpr u32 LZH_HEADER_LEN = 29;

// Negative results of UnpackedImageSize and Unpack; nothing is ever written
// past the output's capacity.
enum unpack_status : int {
  UNPACK_NO_MAGIC = -1,      // no magic within the input
  UNPACK_SHORT_INPUT = -2,   // the header or the data ends early
  UNPACK_TOO_BIG = -3,       // the unpacked size exceeds the output
  UNPACK_BAD_CHECKSUM = -4,  // decoded, but the sum differs from byte 20
  UNPACK_BAD_DATA = -5,      // a copy runs past the unpacked size
  UNPACK_NO_MEMORY = -6,     // no room for the decoder's tables
};

// The unpacked size of the first image found in `image_length` bytes, or a
// negative unpack_status.
[[nodiscard]] int UnpackedImageSize(const void* image, u32 image_length);

// Unpacks the first image found in `image_length` bytes into `output`, which
// holds `output_capacity` bytes; with a null output only the size is
// returned. The unpacked size, or a negative unpack_status.
[[nodiscard]] int Unpack(const void* image, u32 image_length, void* output, u32 output_capacity);
