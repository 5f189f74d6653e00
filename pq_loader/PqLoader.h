#pragma once

#include <string>

namespace paydesk {

// libpq is loaded at the first call of one of its functions rather than at program start (see
// PqLoader.cpp). Loads it now unless it is loaded, and says why it cannot be, or nothing.
std::string LoadLibpq();

}  // namespace paydesk
