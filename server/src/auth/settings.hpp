#pragma once
// Authentication's settings: read and checked with the rest of the configuration.

#include "config.hpp"

namespace ostrivo::auth {

using Settings = config::Auth;

}  // namespace ostrivo::auth
