// download_server: the download-host stand-in as a program, for the end-to-end test and the
// benchmark. Arguments: NAME=PATH (a file served as /files/NAME) or NAME=@SIZE (a generated
// file of SIZE bytes). Prints "http://127.0.0.1:PORT" and one "NAME SIZE SHA256" line per file,
// then serves until its standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "peers/download_server/download_server.h"

int main(int argc, char** argv) {
  auto server = velmora::peers::DownloadServer::start();
  if (!server) {
    std::fprintf(stderr, "download_server: %s\n", server.error().c_str());
    return 1;
  }
  std::ostringstream listing;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "download_server: expected NAME=PATH or NAME=@SIZE, got %s\n", arg.c_str());
      return 2;
    }
    const std::string name = arg.substr(0, eq);
    const std::string value = arg.substr(eq + 1);
    std::string digest;
    std::uint64_t size = 0;
    if (value.starts_with("@")) {
      size = std::stoull(value.substr(1));
      digest = (*server)->add_generated_file(name, size);
    } else {
      std::ifstream in(value, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "download_server: cannot read %s\n", value.c_str());
        return 2;
      }
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size = bytes.size();
      digest = (*server)->add_file(name, std::move(bytes));
    }
    listing << name << ' ' << size << ' ' << digest << '\n';
  }
  std::cout << (*server)->base_url() << '\n' << listing.str() << std::flush;
  std::string line;
  while (std::getline(std::cin, line)) {}
  (*server)->stop();
  return 0;
}
