#pragma once

#include <string>
#include <string_view>

namespace paydesk {

// The store information as the gateway's JSON text, its values JSON-escaped; the empty text
// when all four parts are empty (then no scene_info is sent).
std::string BuildSceneInfo(std::string_view id, std::string_view name, std::string_view area_code,
                           std::string_view address);

}  // namespace paydesk
