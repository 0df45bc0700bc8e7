// The page, its script and its style, built into the program from web/page/ (see
// web/embed.cmake): nothing to install, nothing fetched from anywhere else.
#pragma once

#include <cstddef>
#include <string>

namespace web {

struct Asset {
  const char* path;  // as requested: "/", "/app.js", "/style.css"
  const char* type;  // Content-Type
  const unsigned char* data;
  size_t size;
};

// The asset served at `path`, or nullptr.
const Asset* find_asset(const std::string& path);

}  // namespace web
