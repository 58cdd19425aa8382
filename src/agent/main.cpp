// hb-os-metrics: the operating-system agent of the Harbinet service.
#include "agent/agent.hpp"
#include "log/fatal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

int main(int argc, char** argv) {
  try {
    boost::asio::io_context io(1);
    hb::agent::Agent agent(io.get_executor());
    // The main task's failure must end the process at once: the loop goes on
    // serving the ticker and every task already started, so waiting for the
    // loop to run dry would leave a half-started agent running.
    boost::asio::co_spawn(io, agent.Run(argc, argv), [](std::exception_ptr failure) {
      if (failure) hb::common::CatchPanic(failure);
    });
    io.run();
  } catch (...) {
    hb::common::CatchPanic(std::current_exception());
  }
  return 0;
}
