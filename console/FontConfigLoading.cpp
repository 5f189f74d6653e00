#include "console/FontConfigLoading.h"

#include <fontconfig/fontconfig.h>

namespace paydesk {

std::jthread StartFontConfigLoading() {
  // fontconfig keeps what FcInit loads as its current configuration, which Qt's font database
  // then finds ready. Should it fail here, Qt loads it as it always does.
  return std::jthread([] { FcInit(); });
}

}  // namespace paydesk
