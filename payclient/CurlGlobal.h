#pragma once

namespace paydesk {

// Runs libcurl's one global initialisation the first time it is asked, from any thread; false
// when libcurl cannot be initialised. Every curl handle is made only after it returned true.
bool CurlReady();

}  // namespace paydesk
