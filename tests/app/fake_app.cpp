/*
 * Makes a uniquely named folder under the system's temporary directory and deletes it with its
 * contents on destruction, ignoring deletion errors.
 */
#include "fake_app.h"

#include <stdlib.h>

namespace velmora::app::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-app-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace velmora::app::testing
