#include "util/pem_source.h"

#include <cstdio>
#include <memory>

namespace md {

Result<std::string> ReadPemSource(const std::string& value) {
  if (value.empty() || value.find('\n') != std::string::npos) return value;
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(value.c_str(), "rb"), &std::fclose);
  if (!f) return value;
  std::string content;
  char buf[8192];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    content.append(buf, n);
    if (content.size() > kMaxPemFileSize) {
      return Error("PEM file " + value + ": larger than " + std::to_string(kMaxPemFileSize) +
                   " bytes");
    }
  }
  // A read that fails part-way (a directory, an I/O error) leaves the value as the text.
  if (std::ferror(f.get()) != 0) return value;
  return content;
}

}  // namespace md
