#pragma once

#include <cstddef>

// The QR module's one entry, in C so that no C++ object or exception crosses the module's edge.
// Encodes `text` and hands the modules to `accept` (size by size bytes, row by row, 1 for dark);
// on failure writes the reason, cut to `reasonSize`, and returns false.
extern "C" {
using PaydeskQrAccept = void (*)(void* context, int size, const unsigned char* dark);
bool paydesk_qr_encode(const char* text, std::size_t length, int quietZone, void* context,
                       PaydeskQrAccept accept, char* reason, std::size_t reasonSize);
}
