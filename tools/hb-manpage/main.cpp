// hb-manpage FILE: writes hb-os-metrics(8) from the agent's option table.
#include <cstdio>
#include <fstream>

#include "agent/options.hpp"
#include "hb-manpage/man_page.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hb-manpage FILE\n");
    return 2;
  }
  hb::config::Config cfg;
  hb::agent::Settings settings;
  // The page is built from the options the agent itself declares, so the listed options and
  // defaults follow those declarations.
  hb::agent::DeclareOptions(cfg, settings);
  const std::string page = hb::manpage::AgentPage(cfg);

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << page;
  // Closing first flushes the buffered page, so a failed write or flush also sets the stream's
  // error state and gives status 1.
  out.close();
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
