// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of the scope.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("corvane-" + std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) {
      path_ = tmpl;
      text_ = tmpl;
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }
  const std::string& Path() const { return text_; }  // the same, as text
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  std::string text_;
};

}  // namespace corvane::testing
