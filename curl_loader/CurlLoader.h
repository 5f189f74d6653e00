#pragma once

namespace paydesk {

// Loads libcurl now, on the calling thread, unless it is loaded: for a program that knows it
// will make a transfer and has other work to do meanwhile. The first call of a libcurl function
// loads it anyway, and waits for a load that another thread has begun.
void PreloadLibcurl();

}  // namespace paydesk
