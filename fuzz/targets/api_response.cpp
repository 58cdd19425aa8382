// Bodies of the service API's answers, decoded into the records the agent
// asks for, and the metadata headers of an answer. The first byte picks the
// record; the rest is the body. Decoding errors are answers too: only a crash
// or an exception other than the decoder's own is a fault.
#include "api/records.hpp"
#include "api/types.hpp"
#include "fuzz_target.hpp"

#include <map>
#include <string>
#include <vector>

namespace {

template <class T>
void decodeAs(const nlohmann::json& value) {
  T record{};
  hb::api::Into(record)(value);
}

}  // namespace

HB_FUZZ_TARGET(api_response) {
  if (size == 0) return 0;
  const std::string_view body = hb::fuzz::Text(data + 1, size - 1);
  const hb::api::json::Parsed parsed = hb::api::json::ParseOne(body);
  if (!parsed.err) {
    switch (data[0] % 8) {
      case 0: decodeAs<std::map<std::string, std::string>>(parsed.value); break;
      case 1: decodeAs<hb::api::AgentList>(parsed.value); break;
      case 2: decodeAs<std::vector<hb::api::Command>>(parsed.value); break;
      case 3: decodeAs<hb::api::HostAgentsResponse>(parsed.value); break;
      case 4: decodeAs<std::vector<hb::api::HostMetrics>>(parsed.value); break;
      case 5: decodeAs<hb::api::HostID>(parsed.value); break;
      case 6: decodeAs<std::vector<hb::api::Host>>(parsed.value); break;
      default: decodeAs<hb::api::Event>(parsed.value); break;
    }
  }
  // The same bytes as header lines "Name: value".
  hb::api::ApiResponse response;
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      response.headers.Add(line.substr(0, colon), line.substr(colon + 1));
    }
  }
  (void)response.Meta();
  return 0;
}
