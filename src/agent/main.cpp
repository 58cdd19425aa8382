// hb-os-metrics: the operating-system agent of the Harbinet service.
#include "agent/agent.hpp"
#include "log/fatal.hpp"
#include "runtime/task.hpp"

int main(int argc, char** argv) {
  try {
    hb::RunToCompletion(hb::agent::Main(argc, argv));
  } catch (...) {
    hb::common::CatchPanic(std::current_exception());
  }
  return 0;
}
