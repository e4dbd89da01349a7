// Captures what the code under test writes to file descriptor 2, as lines without their timestamp.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/nimbrel-stderr-XXXXXX";
    file_ = ::mkstemp(name);
    path_ = name;
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(file_, 2);
  }
  ~StderrCapture() {
    restore();
    ::close(file_);
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far, byte for byte.
  std::string raw() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The messages of the log lines written so far: each line with its 20-character timestamp and the
  // space after it taken off.
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    std::istringstream lines(raw());
    for (std::string line; std::getline(lines, line);) {
      result.push_back(line.size() >= 21 ? line.substr(21) : line);
    }
    return result;
  }

  // Messages written since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> all = messages();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(taken_), all.end());
    taken_ = all.size();
    return fresh;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }

  int file_ = -1;
  int saved_ = -1;
  std::string path_;
  std::size_t taken_ = 0;
};

}  // namespace testsupport
