#pragma once
// Serves the files under a root directory: GET and HEAD, byte ranges, conditional
// requests on the modification time, directories through their index.html.

#include "http/router.hpp"

#include <filesystem>

namespace ostrivo::http {

Handler static_files(std::filesystem::path root);

// The content type for a file name, by its extension.
std::string_view content_type_for(std::string_view file_name);

}  // namespace ostrivo::http
