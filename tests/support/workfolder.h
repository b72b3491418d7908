// A fresh temporary folder that is the working folder of the test process
// while the object lives, for tests that run parts of the program in-process;
// its files are written and read by name.  The folder goes with the object
// and the working folder is put back.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kvtest {

class WorkFolder {
 public:
  explicit WorkFolder(const std::string& prefix = "kavrel-test") {
    std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir_ = templ;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~WorkFolder() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  // Writes a file of the folder (folders are made as needed).
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // A file of the folder; empty when there is none.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

 private:
  std::filesystem::path dir_, old_;
};

}  // namespace kvtest
